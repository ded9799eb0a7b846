#include "harkwell_desktop/shell/answer_stream.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "zc_core/error.hpp"
#include "zc_runtime/log.hpp"

namespace {

using harkwell_desktop::main::ByteStream;

// Bytes made at a time on a worker thread. WebKit then takes them 8 KiB a read on its own
// thread without a thread switch per read; a block is all this side holds besides what the
// producer needs.
constexpr std::size_t kBlock = 256 * 1024;

// What a stream holds; touched only by the one operation GInputStream lets run at a time.
struct AnswerState {
  std::shared_ptr<ByteStream> bytes;
  std::uint64_t left = 0;  // bytes the producer still owes
  std::vector<std::uint8_t> block;
  std::size_t at = 0;          // where the reader stands in `block`
  std::exception_ptr failure;  // met while making a block that was handed over in part

  std::size_t buffered() const { return block.size() - at; }

  std::size_t take(void* buffer, std::size_t count) {
    const std::size_t n = std::min(count, buffered());
    std::memcpy(buffer, block.data() + at, n);
    at += n;
    return n;
  }

  // Makes the next block (a short one at the end). Throws the producer's failure, or when the
  // producer ends before the length the response announced; what was made before a failure is
  // handed over first, the failure with the next block.
  void refill() {
    if (failure) std::rethrow_exception(failure);
    if (!bytes) throw std::logic_error("The answer was closed");
    block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, left)));
    at = 0;
    std::size_t made = 0;
    try {
      while (made < block.size()) {
        const std::size_t n = bytes->read(std::span(block).subspan(made));
        if (n == 0) throw zc_core::Error("The answer ended before its length");
        made += n;
      }
    } catch (...) {
      block.resize(made);
      left -= made;
      if (made == 0) throw;
      failure = std::current_exception();
      return;
    }
    left -= made;
  }
};

struct HarkwellAnswerStream {
  GInputStream parent_instance;
  // Made in answer_input_stream() and deleted at finalize: GObject's zeroed instance memory
  // cannot hold a C++ object by value.
  AnswerState* state;
};

struct HarkwellAnswerStreamClass {
  GInputStreamClass parent_class;
};

}  // namespace

G_DEFINE_TYPE(HarkwellAnswerStream, harkwell_answer_stream, G_TYPE_INPUT_STREAM)

namespace {

AnswerState& state_of(gpointer stream) {
  return *G_TYPE_CHECK_INSTANCE_CAST(stream, harkwell_answer_stream_get_type(),
                                     HarkwellAnswerStream)
              ->state;
}

// The synchronous read: what is in hand, else the next block made on the calling thread (a
// GIO worker thread for WebKit's reads, see read_answer_async).
gssize read_answer(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                   GError** error) {
  AnswerState& state = state_of(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  if (count == 0) return 0;
  if (state.buffered() == 0) {
    if (state.left == 0 && !state.failure) return 0;
    std::string failure = "The answer could not be read";
    try {
      state.refill();
      return static_cast<gssize>(state.take(buffer, count));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
    }
    zc_runtime::logger("harkwell_desktop")->warn("A streamed answer broke off: {}", failure);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, failure.c_str());
    return -1;
  }
  return static_cast<gssize>(state.take(buffer, count));
}

struct AsyncRead {
  void* buffer;
  gsize count;
};

// WebKit's reads: bytes in hand are handed over on the caller's thread; the next block is made
// on a GIO worker thread, never on the UI thread.
void read_answer_async(GInputStream* stream, void* buffer, gsize count, int priority,
                       GCancellable* cancellable, GAsyncReadyCallback callback,
                       gpointer user_data) {
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  g_task_set_priority(task, priority);
  AnswerState& state = state_of(stream);
  const bool in_hand = state.buffered() > 0 || count == 0 || (state.left == 0 && !state.failure);
  if (g_task_return_error_if_cancelled(task)) {
    // already answered with G_IO_ERROR_CANCELLED
  } else if (in_hand) {
    g_task_return_int(task, static_cast<gssize>(state.take(buffer, count)));
  } else {
    g_task_set_task_data(task, new AsyncRead{buffer, count},
                         [](gpointer data) { delete static_cast<AsyncRead*>(data); });
    g_task_run_in_thread(task, [](GTask* t, gpointer source, gpointer data, GCancellable* c) {
      const auto* read = static_cast<AsyncRead*>(data);
      GError* error = nullptr;
      const gssize n = read_answer(G_INPUT_STREAM(source), read->buffer, read->count, c, &error);
      if (n < 0) {
        g_task_return_error(t, error);
      } else {
        g_task_return_int(t, n);
      }
    });
  }
  g_object_unref(task);
}

gssize read_answer_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

gboolean close_answer(GInputStream* stream, GCancellable*, GError**) {
  AnswerState& state = state_of(stream);
  state.bytes.reset();
  state.block = {};
  return TRUE;
}

void finalize_answer(GObject* object) {
  auto* self =
      G_TYPE_CHECK_INSTANCE_CAST(object, harkwell_answer_stream_get_type(), HarkwellAnswerStream);
  delete self->state;
  self->state = nullptr;
  G_OBJECT_CLASS(harkwell_answer_stream_parent_class)->finalize(object);
}

}  // namespace

static void harkwell_answer_stream_class_init(HarkwellAnswerStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize_answer;
  auto* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = read_answer;
  input->read_async = read_answer_async;
  input->read_finish = read_answer_finish;
  input->close_fn = close_answer;
}

static void harkwell_answer_stream_init(HarkwellAnswerStream*) {}

namespace harkwell_desktop {

GInputStream* answer_input_stream(std::shared_ptr<main::ByteStream> bytes) {
  auto* self =
      static_cast<HarkwellAnswerStream*>(g_object_new(harkwell_answer_stream_get_type(), nullptr));
  auto* state = new AnswerState();
  state->left = bytes ? bytes->size() : 0;
  state->bytes = std::move(bytes);
  self->state = state;
  return G_INPUT_STREAM(self);
}

AnswerBody answer_body(main::Answer answer) {
  if (answer.stream) {
    const auto length = static_cast<std::int64_t>(answer.stream->size());
    return {answer_input_stream(std::move(answer.stream)), length};
  }
  auto* owned = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  const auto length = static_cast<std::int64_t>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  return {stream, length};
}

}  // namespace harkwell_desktop
