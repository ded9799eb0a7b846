#pragma once
// Building the transcription adapter that the `asr` settings section describes. No network
// access happens here; a bad remote address only shows when a request is made.
#include <boost/asio/any_io_executor.hpp>

#include "zc_asr/adapter.hpp"
#include "zc_core/config/service.hpp"

namespace zc_asr {

// By `protocol` (exact, case-sensitive): "moss" and "openai" give an HttpAsr with the section's
// key (fails "no API key for ASR provider {provider} (set {api_key_env} or api_key)" without
// one); "fake" gives a FakeAsr; "local" gives a ServiceAsr for a transcription server on
// http://127.0.0.1 or http://[::1] (any port, no user, password, query or fragment; else "Local
// ASR requires a loopback HTTP address", or the URL parser's message when `base_url` is not an
// absolute URL) with the id "{provider}:{model}". Any other protocol fails "unknown ASR protocol
// {protocol}". Requests of the adapter run on `executor`, whose context must outlive it. Throws
// zc_core::Error; nothing is built on failure.
AsrAdapterPtr from_config(const zc_core::config::AsrConfig& config,
                          boost::asio::any_io_executor executor);

}  // namespace zc_asr
