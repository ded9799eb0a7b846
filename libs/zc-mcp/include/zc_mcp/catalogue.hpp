#pragma once
// The constant catalogue that assistants read before calling anything: six tools, one resource
// and two resource templates. Built fresh on each call; pure.
#include "zc_mcp/protocol.hpp"

namespace zc_mcp {

// The six tool description objects, in catalogue order.
Json tool_definitions();
// The one fixed resource, the recent-recordings index.
Json resource_definitions();
// The report and transcript templates.
Json resource_templates();

}  // namespace zc_mcp
