/*
 * Holds HTTP header fields and multipart form parts in the order they were added. Header names
 * keep the spelling they were given; lookup, removal and replacement match them through
 * header_name_equals, which ignores ASCII case. The form methods append a part and return the
 * form, so calls can be chained.
 */
#include "zc_net/http_types.hpp"

#include <algorithm>

namespace zc_net {

bool header_name_equals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  // Sizes are compared first because this std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Drops every field of that name before name is moved from. The new field goes to the end, so a
  // replaced header loses its place.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return header_name_equals(f.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (header_name_equals(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (header_name_equals(f.first, name)) out.push_back(f.second);
  }
  return out;
}

MultipartForm& MultipartForm::add_field(std::string name, std::string value) {
  parts_.push_back(
      Part{std::move(name), std::move(value), std::nullopt, std::nullopt, std::nullopt});
  return *this;
}

MultipartForm& MultipartForm::add_file(std::string name, std::string filename,
                                       std::string content_type, std::string data) {
  parts_.push_back(Part{std::move(name), std::move(data), std::nullopt, std::move(filename),
                        std::move(content_type)});
  return *this;
}

MultipartForm& MultipartForm::add_file_from_path(std::string name, std::filesystem::path path,
                                                 std::string filename, std::string content_type) {
  // Only the path is recorded, with empty data; the file is not opened here.
  parts_.push_back(
      Part{std::move(name), {}, std::move(path), std::move(filename), std::move(content_type)});
  return *this;
}

}  // namespace zc_net
