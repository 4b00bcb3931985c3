// The operator port: a read-only HTTP server on TCP 56785 for the people and
// tools that watch a node. GET /metrics shows what the node's subsystems count,
// in the Prometheus text format; GET /openapi.json is the reference of the
// node's HTTP APIs; GET / is the dashboard (cmd/dashboard.hpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/dashboard.hpp"

namespace platform {
class HttpRouter;
}

namespace cmd {

struct Node;

// The operator port's routes on `node`, every answer with
// X-Content-Type-Options: nosniff. Exposed for tests.
std::shared_ptr<platform::HttpRouter> OperatorRouter(Node& node, BlockAnswerBounds bounds = {});

// Registers the routes and starts the server on the node's event loop;
// returns at once. A server that cannot listen logs "[Operator] Error: ..."
// and the node runs on without it. `node` lives for the process.
void StartOperator(Node& node);

// The API reference of the node's HTTP APIs (docs/openapi.json), as built in.
std::string_view OpenApiDocument();

// The body of GET /metrics for `node` as it is now. Exposed for tests.
std::string RenderMetrics(const Node& node);

}  // namespace cmd
