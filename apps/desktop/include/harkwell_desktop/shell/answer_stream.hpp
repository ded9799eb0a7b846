#pragma once
// The bodies of the answers to the page as GInputStreams for WebKit's URI-scheme responses. A
// streamed answer's reads pull its bytes from its main::ByteStream block by block, so nothing but
// the block in hand is held.
#include <cstdint>
#include <memory>

#include "harkwell_desktop/main/dispatch.hpp"

typedef struct _GInputStream GInputStream;

namespace harkwell_desktop {

// A new stream (the caller owns its reference) over `bytes`, ending after bytes->size() bytes.
// The producer makes a block (256 KiB) at a time: for an asynchronous read, as WebKit reads, on
// a GIO worker thread, never on the reader's thread, which only copies from the block in hand.
// What the producer made before it failed is read first; then a read fails with
// G_IO_ERROR_FAILED and the producer's message (also when it ends before its size), and the
// page's answer breaks off. A cancelled read fails with G_IO_ERROR_CANCELLED. Closing the
// stream lets go of the producer.
GInputStream* answer_input_stream(std::shared_ptr<main::ByteStream> bytes);

// What the URI-scheme handler hands WebKit for an answer: a stream of its body (the caller owns
// the reference) and the body's length. A streamed answer's stream is answer_input_stream();
// otherwise a memory stream takes `body` over, without a copy.
struct AnswerBody {
  GInputStream* stream = nullptr;
  std::int64_t length = 0;
};
AnswerBody answer_body(main::Answer answer);

}  // namespace harkwell_desktop
