"""The API reference, docs/openapi.json, against the node. The file is valid
OpenAPI 3.1 with valid JSON Schemas; and two running nodes answer every route
and method of it as it says: each answer's status is one the file lists for its
route and method, with the Content-Type, the required header fields and a body
of that status's schema. The other way round, every (path, method, status) that
the file lists is reached by some request below, so an answer documented but no
longer given fails too.

Run as a script inside a node's network namespace, this file is the client that
sends the requests (`send`: requests as JSON on standard input, answers as JSON
on standard output)."""

import http.client
import json
import string
import subprocess
import sys
from decimal import Decimal
from pathlib import Path
from typing import NamedTuple, Optional

REPO = Path(__file__).resolve().parents[2]
REFERENCE = REPO / "docs" / "openapi.json"
# Installed by scripts/install-deps.
VALIDATOR = (REPO / "build" / "openapi-validator" / "node_modules" / "@seriousme" /
             "openapi-schema-validator" / "bin" / "validate-api-cli.js")

MONITOR_PORT = 56780
USER_PORT = 56784
OPERATOR_PORT = 56785
METHODS = ("get", "put", "post", "delete")  # what each path of the file lists

# A transaction put into the chain before the requests, and one that takes its
# nonce with other data.
TX = {"OwnerID": 4711, "Nonce": 0, "Data": "api reference"}
OTHER_TX = dict(TX, Data="another payload")
# A detached block under the largest UUID, which needs all 20 digits.
BLOCK = {"Timestamp": 1765700000.5, "MinerAddress": "reference-7", "UUID": 2**64 - 1,
         "Height": 1, "ParentUUID": 0,
         "Transactions": [{"OwnerID": 1, "Nonce": 0, "Data": "<&> \u2028"}]}
# A transaction whose block's answer on the operator port is beyond its bound
# of 32 MiB, though the block holds 6 MiB: each control byte is written as
# \u0001.
BIG_TX = {"OwnerID": 4714, "Nonce": 0, "Data": "\x01" * (6 << 20)}
# Pool payloads that no block takes (nonces far above the owner's next), three
# of which are more than the pool holds.
FILL_BYTES = 48 << 20


class Fill(NamedTuple):
    nonce: int

    def render(self):
        return json.dumps({"OwnerID": 4713, "Nonce": self.nonce, "Data": "x" * FILL_BYTES})


class Call(NamedTuple):
    """One request to the first node and the status it must get. `route` is the
    file's path template (None for a path that no route takes, then `port`
    says where); `target` is what is sent, with $peer (the second node's
    address) and $head (the head's UUID) filled in; `body` is sent as it is;
    `when` names the condition the request runs under."""
    method: str
    route: Optional[str]
    status: int
    target: Optional[str] = None
    body: object = None
    port: Optional[int] = None
    headers: tuple = ()
    when: str = ""


J = json.dumps
MONITOR_REFUSED = "the monitor port refuses connections"
POOL_FULL = "the pool is being filled"

CALLS = [
    # ---- monitor: transactions
    Call("POST", "/transactions", 201, body=J({"OwnerID": 4712, "Nonce": 0, "Data": "<&>"})),
    Call("POST", "/transactions", 201, body='{"ownerid": 4712, "NONCE": 1, "x": [1]} trailing'),
    Call("POST", "/transactions", 201, body="null"),
    Call("POST", "/transactions", 400, body=""),
    Call("POST", "/transactions", 400, body=J({"OwnerID": -1, "Nonce": 0, "Data": ""})),
    Call("POST", "/transactions", 400, body='{"OwnerID": 1.5}'),
    Call("POST", "/transactions", 400, body=J([TX])),
    Call("GET", "/transactions", 404),
    Call("PUT", "/transactions", 404, body=J(TX)),
    Call("DELETE", "/transactions", 404),
    Call("PATCH", "/transactions", 404),
    # ---- monitor: owners
    Call("GET", "/owners", 200),
    Call("PUT", "/owners", 200),
    Call("POST", "/owners", 200),
    Call("DELETE", "/owners", 200),
    Call("HEAD", "/owners", 200),
    Call("GET", "/owners/{owner}/transactions", 200, "/owners/4711/transactions"),
    Call("POST", "/owners/{owner}/transactions", 200, "/owners/0004711/transactions"),
    Call("PUT", "/owners/{owner}/transactions", 200, "/owners/999999/transactions"),
    Call("DELETE", "/owners/{owner}/transactions", 200, "/owners/4294967295/transactions"),
    Call("GET", "/owners/{owner}/transactions", 404, "/owners/abc/transactions"),
    Call("PUT", "/owners/{owner}/transactions", 404, "/owners/4294967296/transactions"),
    Call("POST", "/owners/{owner}/transactions", 404, "/owners/-1/transactions"),
    Call("DELETE", "/owners/{owner}/transactions", 404, "/owners//transactions"),
    Call("GET", None, 404, "/owners/5", port=MONITOR_PORT),
    Call("GET", None, 404, "/owners/5/transactions/", port=MONITOR_PORT),
    Call("GET", None, 404, "/owners/", port=MONITOR_PORT),
    # ---- monitor: blocks
    Call("POST", "/blocks", 200, body=J([BLOCK])),
    Call("POST", "/blocks", 200, body="[]"),
    Call("POST", "/blocks", 200, body="null"),
    Call("POST", "/blocks", 400, body="{}"),
    Call("POST", "/blocks", 400, body=""),
    Call("POST", "/blocks", 400, body=J([dict(BLOCK, Height=-1)])),
    Call("GET", "/blocks", 405),
    Call("PUT", "/blocks", 405, body=J([BLOCK])),
    Call("DELETE", "/blocks", 405),
    Call("PATCH", "/blocks", 405),
    Call("HEAD", "/blocks", 405),
    Call("GET", "/blocks/{uuid}", 200, "/blocks/0"),
    Call("GET", "/blocks/{uuid}", 200, "/blocks/$head"),
    Call("PUT", "/blocks/{uuid}", 200, "/blocks/000"),
    Call("POST", "/blocks/{uuid}", 200, "/blocks/18446744073709551615"),
    Call("DELETE", "/blocks/{uuid}", 200, "/blocks/0"),
    Call("GET", "/blocks/{uuid}", 404, "/blocks/abc"),
    Call("GET", "/blocks/{uuid}", 404, "/blocks/12345"),
    Call("PUT", "/blocks/{uuid}", 404, "/blocks/-1"),
    Call("POST", "/blocks/{uuid}", 404, "/blocks/18446744073709551616"),
    Call("DELETE", "/blocks/{uuid}", 404, "/blocks/"),
    Call("GET", None, 404, "/blocks/1/2", port=MONITOR_PORT),
    # ---- monitor: head
    Call("GET", "/head", 200),
    Call("PUT", "/head", 200),
    Call("POST", "/head", 200, body="{}"),
    Call("DELETE", "/head", 200),
    Call("OPTIONS", "/head", 200),
    Call("HEAD", "/head", 200),
    Call("GET", None, 404, "/head/", port=MONITOR_PORT),
    # ---- monitor: peers
    Call("GET", "/peers", 200),
    Call("POST", "/peers", 201, body=J(["127.0.0.1", "::1"])),
    Call("POST", "/peers", 201, body="[]"),
    Call("POST", "/peers", 201, body="null"),
    Call("POST", "/peers", 400, body="{}"),
    Call("POST", "/peers", 400, body="[1]"),
    Call("POST", "/peers", 400, body=""),
    Call("PUT", "/peers", 404, body=J(["10.0.0.7"])),
    Call("DELETE", "/peers", 404),
    Call("PATCH", "/peers", 404),
    Call("HEAD", "/peers", 404),
    Call("DELETE", "/peers/{host}", 204, "/peers/127.0.0.1"),
    Call("DELETE", "/peers/{host}", 204, "/peers/not-there/extra"),
    Call("DELETE", "/peers/{host}", 204, "/peers/"),
    Call("GET", "/peers/{host}", 404, "/peers/$peer"),
    Call("PUT", "/peers/{host}", 404, "/peers/$peer"),
    Call("POST", "/peers/{host}", 404, "/peers/$peer"),
    # ---- monitor: membership
    Call("GET", "/members", 200),
    Call("PUT", "/members", 404),
    Call("POST", "/members", 404, body="[]"),
    Call("DELETE", "/members", 404),
    Call("HEAD", "/members", 404),
    Call("DELETE", "/members/vanished", 200),
    Call("GET", "/members/vanished", 404),
    Call("PUT", "/members/vanished", 404),
    Call("POST", "/members/vanished", 404),
    Call("GET", None, 404, "/members/", port=MONITOR_PORT),
    # ---- user service: peers
    Call("GET", "/api/v1/peers", 200),
    Call("POST", "/api/v1/peers", 201, body='"$peer"'),
    Call("GET", "/api/v1/peers", 200),
    Call("POST", "/api/v1/peers", 400, body=""),
    Call("POST", "/api/v1/peers", 400, body="5"),
    Call("POST", "/api/v1/peers", 400, body='["$peer"]'),
    Call("POST", "/api/v1/peers", 400, body='"$peer" "$peer"'),
    Call("POST", "/api/v1/peers", 500, body="null"),
    Call("POST", "/api/v1/peers", 500, body='""'),
    Call("PUT", "/api/v1/peers", 405, body='"$peer"'),
    Call("DELETE", "/api/v1/peers", 405),
    Call("PATCH", "/api/v1/peers", 405),
    Call("HEAD", "/api/v1/peers", 405),
    Call("DELETE", "/api/v1/peers/{host}", 204, "/api/v1/peers/$peer"),
    Call("DELETE", "/api/v1/peers/{host}", 204, "/api/v1/peers/$peer/extra"),
    Call("DELETE", "/api/v1/peers/{host}", 500, "/api/v1/peers/"),
    Call("GET", "/api/v1/peers/{host}", 405, "/api/v1/peers/$peer"),
    Call("PUT", "/api/v1/peers/{host}", 405, "/api/v1/peers/$peer"),
    Call("POST", "/api/v1/peers/{host}", 405, "/api/v1/peers/$peer"),
    # ---- user service: transactions and owners
    Call("GET", "/api/v1/transactions", 200, "/api/v1/transactions?owner=4711"),
    Call("GET", "/api/v1/transactions", 200, "/api/v1/transactions?owner=999999&owner=4711"),
    Call("GET", "/api/v1/transactions", 400, "/api/v1/transactions?owner="),
    Call("GET", "/api/v1/transactions", 400, "/api/v1/transactions"),
    Call("GET", "/api/v1/transactions", 404, "/api/v1/transactions?owner=abc"),
    Call("GET", "/api/v1/transactions", 404, "/api/v1/transactions?owner=4711%2Ftransactions"),
    Call("POST", "/api/v1/transactions", 201, "/api/v1/transactions?confirmation=0", J(TX)),
    Call("POST", "/api/v1/transactions", 201, "/api/v1/transactions?confirmation=x", J(TX)),
    Call("POST", "/api/v1/transactions", 201,
         "/api/v1/transactions?confirmation=0&quorum=majority", J(TX)),
    Call("POST", "/api/v1/transactions", 400,
         "/api/v1/transactions?confirmation=0&quorum=all", J(TX)),
    Call("POST", "/api/v1/transactions", 409, "/api/v1/transactions?confirmation=0",
         J(OTHER_TX)),
    Call("POST", "/api/v1/transactions", 503, "/api/v1/transactions?confirmation=-1", J(TX)),
    Call("POST", "/api/v1/transactions", 400, "/api/v1/transactions", J(TX)),
    Call("POST", "/api/v1/transactions", 400, "/api/v1/transactions?confirmation=", "[]"),
    Call("POST", "/api/v1/transactions", 400, "/api/v1/transactions?confirmation=0", "[]"),
    Call("POST", "/api/v1/transactions", 400, "/api/v1/transactions?confirmation=0", ""),
    Call("POST", "/api/v1/transactions", 400, "/api/v1/transactions?confirmation=0",
         J(TX) + " x"),
    Call("POST", "/api/v1/transactions", 400, "/api/v1/transactions?confirmation=0",
         J(dict(TX, Nonce=0.5))),
    Call("PUT", "/api/v1/transactions", 405, body=J(TX)),
    Call("DELETE", "/api/v1/transactions", 405),
    Call("HEAD", "/api/v1/transactions", 405),
    Call("GET", "/api/v1/owners", 200),
    Call("PUT", "/api/v1/owners", 405),
    Call("POST", "/api/v1/owners", 405),
    Call("DELETE", "/api/v1/owners", 405),
    Call("OPTIONS", "/api/v1/owners", 405),
    # ---- operator port
    Call("GET", "/metrics", 200),
    Call("PUT", "/metrics", 405),
    Call("POST", "/metrics", 405, body="x"),
    Call("DELETE", "/metrics", 405),
    Call("HEAD", "/metrics", 405),
    Call("GET", "/openapi.json", 200),
    Call("PUT", "/openapi.json", 405),
    Call("POST", "/openapi.json", 405),
    Call("DELETE", "/openapi.json", 405),
    Call("GET", None, 404, "/metrics/", port=OPERATOR_PORT),
    Call("GET", "/", 200),
    Call("POST", "/", 405),
    Call("PUT", "/", 405),
    Call("DELETE", "/", 405),
    Call("GET", None, 404, "/index.html", port=OPERATOR_PORT),
    Call("GET", None, 404, "/api/v1/owners", port=OPERATOR_PORT),
    Call("GET", "/dashboard.js", 200),
    Call("POST", "/dashboard.js", 405),
    Call("PUT", "/dashboard.js", 405),
    Call("DELETE", "/dashboard.js", 405),
    Call("GET", "/dashboard.css", 200),
    Call("POST", "/dashboard.css", 405),
    Call("PUT", "/dashboard.css", 405),
    Call("DELETE", "/dashboard.css", 405),
    Call("GET", "/chart.js", 200),
    Call("POST", "/chart.js", 405),
    Call("PUT", "/chart.js", 405),
    Call("DELETE", "/chart.js", 405),
    Call("GET", "/api/status", 200),
    Call("GET", "/api/status", 200, headers=(("Origin", "http://127.0.0.1:56785"),)),
    Call("GET", "/api/status", 200, headers=(("Origin", "http://10.77.0.99:56785"),)),
    Call("GET", "/api/status", 200, headers=(("Origin", "null"),)),
    Call("POST", "/api/status", 405),
    Call("PUT", "/api/status", 405),
    Call("DELETE", "/api/status", 405),
    Call("GET", "/api/blocks/{uuid}", 200, "/api/blocks/$head"),
    Call("GET", "/api/blocks/{uuid}", 200, "/api/blocks/0"),
    Call("GET", "/api/blocks/{uuid}", 404, "/api/blocks/18446744073709551615"),
    Call("GET", "/api/blocks/{uuid}", 404, "/api/blocks/x"),
    Call("GET", "/api/blocks/{uuid}", 413, "/api/blocks/$big_uuid"),
    Call("PUT", "/api/blocks/{uuid}", 405, "/api/blocks/0"),
    Call("POST", "/api/blocks/{uuid}", 405, "/api/blocks/0"),
    Call("DELETE", "/api/blocks/{uuid}", 405, "/api/blocks/0"),
    Call("GET", "/api/heights/{height}", 200, "/api/heights/0"),
    Call("GET", "/api/heights/{height}", 200, "/api/heights/1"),
    Call("GET", "/api/heights/{height}", 404, "/api/heights/4294967295"),
    Call("GET", "/api/heights/{height}", 404, "/api/heights/4294967296"),
    Call("GET", "/api/heights/{height}", 413, "/api/heights/$big_height"),
    Call("PUT", "/api/heights/{height}", 405, "/api/heights/1"),
    Call("POST", "/api/heights/{height}", 405, "/api/heights/1"),
    Call("DELETE", "/api/heights/{height}", 405, "/api/heights/1"),
    Call("GET", "/api/owners/{owner}/transactions", 200, "/api/owners/4711/transactions"),
    Call("GET", "/api/owners/{owner}/transactions", 200, "/api/owners/999999/transactions"),
    Call("GET", "/api/owners/{owner}/transactions", 404, "/api/owners/abc/transactions"),
    Call("PUT", "/api/owners/{owner}/transactions", 405, "/api/owners/1/transactions"),
    Call("POST", "/api/owners/{owner}/transactions", 405, "/api/owners/1/transactions"),
    Call("DELETE", "/api/owners/{owner}/transactions", 405, "/api/owners/1/transactions"),
    Call("GET", None, 404, "/api/owners/1", port=OPERATOR_PORT),
    # ---- paths that no route takes, and requests that no route sees
    Call("GET", None, 404, "/", port=MONITOR_PORT),
    Call("GET", None, 404, "/api/v1/owners", port=MONITOR_PORT),
    Call("GET", None, 404, "/", port=USER_PORT),
    Call("GET", None, 404, "/peers", port=USER_PORT),
    Call("DELETE", None, 404, "/api/v1/peer/$peer", port=USER_PORT),
    Call("GET", None, 400, "/head%zz", port=MONITOR_PORT),
    Call("GET", None, 400, "/api/v1/owners%", port=USER_PORT),
    Call("POST", None, 413, "/transactions", port=MONITOR_PORT,
         headers=(("Content-Length", str((64 << 20) + 1)),)),
    Call("GET", None, 431, "/head", port=USER_PORT,
         headers=(("X-Padding", "p" * ((1 << 20) + 1)),)),
    # ---- the user service when the monitor APIs do not answer
    Call("GET", "/api/v1/peers", 502, when=MONITOR_REFUSED),
    Call("POST", "/api/v1/peers", 502, body='"$peer"', when=MONITOR_REFUSED),
    Call("DELETE", "/api/v1/peers/{host}", 204, "/api/v1/peers/$peer", when=MONITOR_REFUSED),
    Call("GET", "/api/v1/transactions", 502, "/api/v1/transactions?owner=4711",
         when=MONITOR_REFUSED),
    Call("GET", "/api/v1/owners", 502, when=MONITOR_REFUSED),
    # ---- a full pool
    Call("POST", "/transactions", 201, body=Fill(1000), when=POOL_FULL),
    Call("POST", "/transactions", 201, body=Fill(1001), when=POOL_FULL),
    Call("POST", "/transactions", 503, body=Fill(1002), when=POOL_FULL),
]

# Listed in the file, not reached here, and why.
UNREACHED = {
    ("/peers", "post", "500"): "needs the node to run out of file descriptors",
    ("/api/blocks/{uuid}", "get", "503"): "needs four block answers still being written "
                                          "(tests/cmd/dashboard-test.cpp, with a small bound)",
    ("/api/heights/{height}", "get", "503"): "as /api/blocks/{uuid}",
}


# ---------------------------------------------------------------- the client


def send(requests):
    """Sends each request on a connection of its own to 127.0.0.1; returns the
    answers."""
    answers = []
    for request in requests:
        connection = http.client.HTTPConnection("127.0.0.1", request["port"], timeout=60)
        try:
            body = request["body"]
            connection.request(request["method"], request["target"],
                               body=None if body is None else body.encode(),
                               headers=dict(request["headers"]))
            answer = connection.getresponse()
            answers.append({"status": answer.status, "headers": answer.getheaders(),
                            "body": answer.read().decode(errors="replace")})
        except (OSError, http.client.HTTPException) as error:
            answers.append({"status": 0, "headers": [], "body": f"no answer: {error!r}"})
        finally:
            connection.close()
    return answers


if __name__ == "__main__" and sys.argv[1:] == ["send"]:
    json.dump(send(json.load(sys.stdin)), sys.stdout)
    sys.exit(0)

# ---------------------------------------------------------------- the tests

import jsonschema  # noqa: E402  (the client above needs only the standard library)
import pytest  # noqa: E402

from cluster import wait_for  # noqa: E402


def load_reference():
    return json.loads(REFERENCE.read_text())


def resolve(document, value):
    """A Response or Header object, following a local $ref."""
    while "$ref" in value:
        node = document
        for part in value["$ref"].removeprefix("#/").split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
        value = node
    return value


def schemas_in(value, where="#"):
    """Every Schema Object of an OpenAPI document, with where it is."""
    if isinstance(value, dict):
        for key, item in value.items():
            if key == "schema":
                yield f"{where}/{key}", item
            elif key == "schemas" and where == "#/components":
                for name, schema in item.items():
                    yield f"{where}/schemas/{name}", schema
            else:
                yield from schemas_in(item, f"{where}/{key}")
    elif isinstance(value, list):
        for index, item in enumerate(value):
            yield from schemas_in(item, f"{where}/{index}")


def validate(document, schema, instance):
    """Validates `instance` against `schema`, a schema of the file whose $refs
    point into the file's components."""
    root = {"components": document["components"], "allOf": [schema]}
    jsonschema.Draft202012Validator(root).validate(instance)


def test_the_reference_is_valid_openapi_3_1():
    if not VALIDATOR.exists():
        pytest.fail(f"no OpenAPI validator at {VALIDATOR}: run scripts/install-deps")
    result = subprocess.run(["node", str(VALIDATOR), str(REFERENCE)], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0 and json.loads(result.stdout)["valid"] is True, (
        f"{REFERENCE} is not valid OpenAPI 3.1:\n{result.stdout}{result.stderr}")
    document = load_reference()
    assert document["openapi"].startswith("3.1.")
    for where, schema in schemas_in(document):
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.SchemaError as error:
            pytest.fail(f"{where} is not a valid JSON Schema (2020-12): {error.message}")


def documented_method(method):
    """The file's operation for a method: each path lists GET, PUT, POST and
    DELETE, and any other method is answered as PUT."""
    method = method.lower()
    return method if method in METHODS else "put"


def port_of(document, call):
    if call.route is None:
        return call.port
    url = document["paths"][call.route]["servers"][0]["url"]
    return int(url.rsplit(":", 1)[1])


def responses_of(document, call):
    if call.route is None:
        return document["x-answers-outside-routes"]
    return document["paths"][call.route][documented_method(call.method)]["responses"]


def body_value(text, media_type):
    """The value that a body's schema describes: parsed JSON for a JSON answer
    (numbers with a fraction or an exponent as Decimal, so that an integer
    written as 1e5 fails an integer schema), the text itself otherwise, and for
    an answer labelled JSON that is not JSON (a passed-through not-found text)."""
    if media_type == "application/json":
        try:
            return json.loads(text, parse_float=Decimal)
        except ValueError:
            return text
    return text


def problems_of(document, call, answer):
    """What is wrong with `answer` to `call`, as the file sees it."""
    where = f"{call.method} {call.target or call.route} (port {port_of(document, call)})"
    status = answer["status"]
    if status != call.status:
        return [f"{where}: status {status}, expected {call.status}: {answer['body'][:300]!r}"]
    responses = responses_of(document, call)
    if str(status) not in responses:
        return [f"{where}: status {status} is not listed for it in the file"]
    response = resolve(document, responses[str(status)])
    headers = {name.lower(): value for name, value in answer["headers"]}
    problems = []
    content = response.get("content", {})
    content_type = headers.get("content-type")
    if not content:
        if content_type is not None or answer["body"]:
            problems.append(f"{where}: an empty answer is listed, got Content-Type "
                            f"{content_type!r} and {answer['body'][:100]!r}")
    elif content_type not in content:
        problems.append(f"{where}: Content-Type {content_type!r}, listed {sorted(content)}")
    elif call.method == "HEAD":
        if answer["body"]:
            problems.append(f"{where}: a body in an answer to HEAD")
    else:
        try:
            validate(document, content[content_type]["schema"],
                     body_value(answer["body"], content_type))
        except jsonschema.ValidationError as error:
            problems.append(f"{where}: body {answer['body'][:200]!r} does not match the "
                            f"file: {error.message[:300]}")
    for name, header in response.get("headers", {}).items():
        header = resolve(document, header)
        value = headers.get(name.lower())
        if value is None:
            if header.get("required"):
                problems.append(f"{where}: no {name} header")
            continue
        try:
            validate(document, header["schema"], value)
        except jsonschema.ValidationError as error:
            problems.append(f"{where}: header {name}: {error.message}")
    return problems


def request_body_problems(document, call):
    """A body that the node accepted must be one the file's request schema
    allows."""
    if call.route is None or not 200 <= call.status < 300 or not isinstance(call.body, str):
        return []
    operation = document["paths"][call.route][documented_method(call.method)]
    if "requestBody" not in operation:
        return []
    schema = operation["requestBody"]["content"]["application/json"]["schema"]
    try:
        value = json.loads(call.body)
    except ValueError:
        return []  # only the first JSON value of such a body is read
    try:
        validate(document, schema, value)
    except jsonschema.ValidationError as error:
        return [f"{call.method} {call.route}: the accepted body {call.body[:100]!r} is not "
                f"one the file allows: {error.message}"]
    return []


def listed(document):
    """Every (path, method, status) of the file, and ("", "", status) for each
    answer outside the routes."""
    keys = {("", "", status) for status in document["x-answers-outside-routes"]}
    for path, item in document["paths"].items():
        for method in METHODS:
            for status in item[method]["responses"]:
                keys.add((path, method, status))
    return keys


def reached(call):
    if call.route is None:
        return ("", "", str(call.status))
    return (call.route, documented_method(call.method), str(call.status))


def exchange(node, document, calls, facts):
    requests = []
    for call in calls:
        body = call.body.render() if isinstance(call.body, Fill) else call.body
        requests.append({
            "port": port_of(document, call),
            "method": call.method,
            "target": string.Template(call.target or call.route).substitute(facts),
            "headers": call.headers,
            "body": None if body is None else string.Template(body).safe_substitute(facts),
        })
    result = subprocess.run(["ip", "netns", "exec", node.ns, sys.executable, __file__, "send"],
                            input=json.dumps(requests), capture_output=True, text=True,
                            timeout=600)
    assert result.returncode == 0, f"the client in {node.name}'s namespace failed: {result.stderr}"
    return json.loads(result.stdout)


def refuse_monitor_port(node):
    """Outgoing connections to port 56780, this node's own monitor API included,
    are reset."""
    node.exec("nft", "add", "table", "inet", "api_reference")
    node.exec("nft", "add", "chain", "inet", "api_reference", "out",
              "{ type filter hook output priority 0; }")
    node.exec("nft", "add", "rule", "inet", "api_reference", "out", "tcp", "dport", "56780",
              "reject", "with", "tcp", "reset")


def chain_block_holding(node, tx):
    """The height and UUID of the block of the node's chain that holds `tx`."""
    while True:
        head = node.get_json("/head")
        score = node.score_of(tx)
        if node.get_json("/head") == head:
            break
    height = node.block(head)["Height"] - score
    return height, node.block_at(height)


def test_the_nodes_answer_as_the_reference_says(cluster):
    document = load_reference()
    first, second = cluster.start_network(2)
    # Offered to both pools until the first node's chain holds it two blocks
    # deep: a block that loses a race drops its transactions.
    def in_chain():
        for node in (first, second):
            node.api("POST", "/transactions", TX)
        return (first.score_of(TX) or 0) >= 2
    wait_for(f"{first.name}: {TX} two blocks deep", in_chain, 60, interval=1)
    offer = [Call("POST", "/transactions", 201, body=J(BIG_TX))]
    def big_in_chain():
        for node in (first, second):
            exchange(node, document, offer, {})
        return (first.score_of(BIG_TX) or 0) >= 2
    wait_for(f"{first.name}: a block of 6 MiB of control bytes two blocks deep", big_in_chain, 90,
             interval=1)
    big_height, big_uuid = chain_block_holding(first, BIG_TX)
    facts = {"peer": second.address, "head": first.get_json("/head"), "big_height": big_height,
             "big_uuid": big_uuid}

    problems = []
    for when, setup in (("", None), (MONITOR_REFUSED, refuse_monitor_port), (POOL_FULL, None)):
        calls = [call for call in CALLS if call.when == when]
        if setup:
            setup(first)
        for call, answer in zip(calls, exchange(first, document, calls, facts)):
            problems += problems_of(document, call, answer)
            problems += request_body_problems(document, call)
        if setup:
            first.exec("nft", "delete", "table", "inet", "api_reference")

    unreached = listed(document) - {reached(call) for call in CALLS}
    unlisted = {key for key in UNREACHED if key not in listed(document)}
    problems += [f"listed in the file, reached by no request: {key}"
                 for key in sorted(unreached - set(UNREACHED))]
    problems += [f"UNREACHED names {key}, which the file does not list" for key in unlisted]
    problems += [f"UNREACHED names {key}, which a request reaches"
                 for key in UNREACHED if key not in unreached and key not in unlisted]
    assert not problems, "\n".join(problems)

    # The operator port serves this very file.
    status, served = first.api("GET", "/openapi.json", port=OPERATOR_PORT)
    assert status == 200 and served == REFERENCE.read_text(), "GET /openapi.json is not the file"
