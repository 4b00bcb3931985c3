"""Load on a node's user service, sent from inside the node's namespace by the
cluster scenarios that time it. Prints one JSON line per step, flushed.

usage: user_load.py gets COUNT INTERVAL
         GET /api/v1/owners COUNT times, one every INTERVAL seconds, each on a
         connection of its own and without waiting for the ones before; then
         prints {"seconds": [...]}: each request's time to its whole answer, in
         the order sent (a failure counts its time too; 120 s at most).
       user_load.py submissions COUNT OWNER HOLD
         COUNT submissions at confirmation=1000000000 of nonce 0 for the owners
         OWNER, OWNER + 1, ..., each on a connection of its own; prints
         {"open": COUNT} once all are sent, keeps the connections HOLD seconds
         without reading, closes them and prints {"closed": COUNT}.
"""

import http.client
import json
import socket
import sys
import threading
import time

USER_PORT = 56784
LIMIT = 120


def timed_get(results, index):
    started = time.monotonic()
    try:
        connection = http.client.HTTPConnection("127.0.0.1", USER_PORT, timeout=LIMIT)
        connection.request("GET", "/api/v1/owners")
        connection.getresponse().read()
        connection.close()
    except OSError:
        pass
    results[index] = time.monotonic() - started


def gets(count, interval):
    results = [None] * count
    threads = []
    start = time.monotonic()
    for index in range(count):
        time.sleep(max(0.0, start + index * interval - time.monotonic()))
        thread = threading.Thread(target=timed_get, args=(results, index), daemon=True)
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join(LIMIT + 5)
    print(json.dumps({"seconds": [LIMIT if r is None else r for r in results]}), flush=True)


def submissions(count, owner, hold):
    connections = []
    for index in range(count):
        body = json.dumps({"OwnerID": owner + index, "Nonce": 0, "Data": "endless"}).encode()
        connection = socket.create_connection(("127.0.0.1", USER_PORT), timeout=10)
        connection.sendall(b"POST /api/v1/transactions?confirmation=1000000000 HTTP/1.1\r\n"
                           b"Host: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        connections.append(connection)
    print(json.dumps({"open": count}), flush=True)
    time.sleep(hold)
    for connection in connections:
        connection.close()
    print(json.dumps({"closed": count}), flush=True)


def main():
    if sys.argv[1] == "gets":
        gets(int(sys.argv[2]), float(sys.argv[3]))
    else:
        submissions(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))


if __name__ == "__main__":
    main()
