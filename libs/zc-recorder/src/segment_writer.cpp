#include "zc_recorder/segment_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "sha256.hpp"
#include "zc_recorder/flac.hpp"

namespace zc_recorder {
namespace {

[[noreturn]] void system_error(std::string_view what, const std::filesystem::path& path) {
  throw zc_core::Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) system_error("cannot create", path);
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      errno = err;
      system_error("cannot write", path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) system_error("cannot write", path);
}

}  // namespace

SegmentWriter::SegmentWriter(std::filesystem::path dir, std::int64_t first_index,
                             std::uint64_t first_sample, zc_core::RecordingFormat format)
    : dir_(std::move(dir)),
      format_(format),
      next_index_(first_index),
      segment_start_(first_sample) {
  format_.validate();
  if (::mkdir(dir_.c_str(), 0700) != 0) system_error("cannot create folder", dir_);
  // mkdir's mode passes through the umask; the folder must end up owner-only either way.
  if (::chmod(dir_.c_str(), 0700) != 0) system_error("cannot set permissions of", dir_);
}

std::vector<SegmentInfo> SegmentWriter::push(std::span<const float> samples) {
  const std::size_t segment = segment_samples();
  std::vector<SegmentInfo> done;
  if (buffer_.capacity() < segment && !samples.empty()) buffer_.reserve(segment);
  while (!samples.empty()) {
    const std::size_t take = std::min(segment - buffer_.size(), samples.size());
    buffer_.insert(buffer_.end(), samples.begin(),
                   samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (buffer_.size() == segment) {
      try {
        done.push_back(write_current());
      } catch (const zc_core::Error& e) {
        if (done.empty()) throw;
        throw SegmentWriteError(e.what(), std::move(done));
      }
    }
  }
  return done;
}

std::optional<SegmentInfo> SegmentWriter::finish() {
  if (buffer_.empty()) return std::nullopt;
  return write_current();
}

SegmentInfo SegmentWriter::write_current() {
  const std::filesystem::path path = dir_ / fmt::format("{:06}.flac", next_index_);
  std::filesystem::path part = path;
  part += ".part";
  const std::vector<std::uint8_t> bytes =
      encode_flac(buffer_, format_.sample_rate, format_.bits_per_sample);
  write_file(part, bytes);
  if (std::rename(part.c_str(), path.c_str()) != 0) system_error("cannot rename", part);

  const std::uint64_t rate = format_.sample_rate;
  const std::uint64_t end_sample = segment_start_ + buffer_.size();
  SegmentInfo info{path.string(),
                   sha256_hex(bytes),
                   next_index_,
                   static_cast<std::int64_t>(segment_start_ * 1000 / rate),
                   static_cast<std::int64_t>(end_sample * 1000 / rate),
                   bytes.size()};
  next_index_ += 1;
  segment_start_ = end_sample;
  buffer_.clear();
  return info;
}

}  // namespace zc_recorder
