#pragma once
// The model clients of the insight engine: the Llm interface and its usage record, the client of
// the user's configured providers, the product service's client and the call context.
#include "zc_insight/llm/call_context.hpp"
#include "zc_insight/llm/chat_protocols.hpp"
#include "zc_insight/llm/http_llm.hpp"
#include "zc_insight/llm/llm.hpp"
#include "zc_insight/llm/provider_rules.hpp"
#include "zc_insight/llm/service_llm.hpp"
