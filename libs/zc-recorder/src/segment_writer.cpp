#include "zc_recorder/segment_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "flac_stream.hpp"
#include "posix_file.hpp"
#include "sha256.hpp"

namespace zc_recorder {

// The open segment's stream and its ".part" file.
struct SegmentWriter::Open {
  std::unique_ptr<FlacStream> stream;  // none: built from the buffer when next needed
  int fd = -1;                         // the ".part" file, from the segment's first flush on
  std::size_t written = 0;             // bytes of the stream in the file
  std::vector<std::uint8_t> spare;     // the last stream's byte buffer, for the next one

  Open() = default;
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  ~Open() { drop_file(); }
  // The next store starts the file over.
  void drop_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    written = 0;
  }
};

SegmentWriter::SegmentWriter(std::filesystem::path dir, std::int64_t first_index,
                             std::uint64_t first_sample, zc_core::RecordingFormat format)
    : dir_(std::move(dir)),
      format_(format),
      next_index_(first_index),
      segment_start_(first_sample) {
  format_.validate();
  if (::mkdir(dir_.c_str(), 0700) != 0) throw_system_error("cannot create folder", dir_, errno);
  // mkdir's mode passes through the umask; the folder must end up owner-only either way.
  if (::chmod(dir_.c_str(), 0700) != 0) throw_system_error("cannot set permissions of", dir_, errno);
}

SegmentWriter::SegmentWriter(SegmentWriter&&) noexcept = default;
SegmentWriter& SegmentWriter::operator=(SegmentWriter&&) noexcept = default;
SegmentWriter::~SegmentWriter() = default;

std::filesystem::path SegmentWriter::part_path() const {
  return dir_ / fmt::format("{:06}.flac.part", next_index_);
}

SegmentWriter::Open& SegmentWriter::open() {
  if (!open_) open_ = std::make_unique<Open>();
  Open& o = *open_;
  if (!o.stream) {
    // A new segment, or one whose stream failed: encode what is buffered and start the file over.
    o.drop_file();
    const std::size_t expected =
        segment_samples() * ((format_.bits_per_sample + 7u) / 8u) + 8192;
    o.stream = std::make_unique<FlacStream>(format_.sample_rate, format_.bits_per_sample, expected,
                                            std::move(o.spare));
    if (!buffer_.empty()) {
      try {
        o.stream->add(buffer_);
      } catch (...) {
        o.stream.reset();
        throw;
      }
    }
  }
  return o;
}

void SegmentWriter::append(std::span<const float> samples) {
  Open& o = open();
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  try {
    o.stream->add(samples);
  } catch (...) {
    o.stream.reset();  // the buffer keeps the samples for a new stream
    throw;
  }
}

void SegmentWriter::store(Open& o) {
  const std::filesystem::path part = part_path();
  const std::vector<std::uint8_t>& bytes = o.stream->bytes();
  const std::span<const std::uint8_t> all(bytes);
  const auto rewrites = o.stream->stored(bytes.size());
  try {
    if (o.fd < 0) {
      o.fd = create_file(part);
      o.written = 0;
    }
    for (const auto& r : rewrites) {
      if (r.offset < o.written)
        write_at(o.fd, all.subspan(r.offset, std::min(r.size, o.written - r.offset)), r.offset, part);
    }
    write_at(o.fd, all.subspan(o.written), o.written, part);
    sync_data(o.fd, part);
  } catch (...) {
    o.drop_file();
    throw;
  }
  o.written = bytes.size();
  ++syncs_;
}

std::vector<SegmentInfo> SegmentWriter::push(std::span<const float> samples) {
  const std::size_t segment = segment_samples();
  const std::size_t flush_every = static_cast<std::size_t>(format_.sample_rate) * kFlushSeconds;
  std::vector<SegmentInfo> done;
  try {
    // What failed before is written again before anything new is taken.
    if (buffer_.size() >= segment) {
      done.push_back(write_current());
    } else if (open_ && open_->stream && open_->stream->finished()) {
      open_->stream.reset();  // a finish() that failed: the segment goes on in a new stream
    }
    if (open_ && open_->fd < 0 && buffer_.size() >= flush_every) {
      store(open());
    }
    if (buffer_.capacity() < segment && !samples.empty()) buffer_.reserve(segment);
    while (!samples.empty()) {
      const std::size_t next_flush = (buffer_.size() / flush_every + 1) * flush_every;
      const std::size_t take = std::min(next_flush - buffer_.size(), samples.size());
      append(samples.first(take));
      samples = samples.subspan(take);
      if (buffer_.size() == segment) {
        done.push_back(write_current());
      } else if (buffer_.size() == next_flush) {
        store(open());
      }
    }
  } catch (const zc_core::Error& e) {
    if (done.empty()) throw;
    throw SegmentWriteError(e.what(), std::move(done));
  }
  return done;
}

std::optional<SegmentInfo> SegmentWriter::finish() {
  if (buffer_.empty()) return std::nullopt;
  return write_current();
}

SegmentInfo SegmentWriter::write_current() {
  Open& o = open();
  if (!o.stream->finished()) {
    try {
      o.stream->finish();
    } catch (...) {
      o.stream.reset();
      throw;
    }
  }
  store(o);
  const std::filesystem::path part = part_path();
  const std::filesystem::path path = dir_ / fmt::format("{:06}.flac", next_index_);
  const int fd = std::exchange(o.fd, -1);
  o.written = 0;  // a failure below writes the whole file again
  close_file(fd, part);
  rename_durably(part, path, part);

  const std::vector<std::uint8_t>& bytes = o.stream->bytes();
  const std::uint64_t rate = format_.sample_rate;
  const std::uint64_t end_sample = segment_start_ + buffer_.size();
  SegmentInfo info{path.string(),
                   sha256_hex(bytes),
                   next_index_,
                   static_cast<std::int64_t>(segment_start_ * 1000 / rate),
                   static_cast<std::int64_t>(end_sample * 1000 / rate),
                   bytes.size()};
  o.spare = o.stream->release();
  o.stream.reset();
  next_index_ += 1;
  segment_start_ = end_sample;
  buffer_.clear();
  return info;
}

}  // namespace zc_recorder
