#pragma once
// Memory layout of the cf values. Every value starts with a Header; both the plug-in and its host
// compile this same layout, so either side may release what the other made.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cf/cf.hpp"

namespace cf::detail {

constexpr std::uint32_t kMagic = 0x7a636676;  // "zcfv"

struct Header {
  std::uint32_t magic;
  Type type;
  std::atomic<std::int32_t> refs;
  bool is_mutable;
};

struct StringValue {
  Header h;
  std::size_t length;
  char* bytes;  // length + 1 bytes, right after the struct
};

struct NumberValue {
  Header h;
  bool is_float;
  std::int64_t i;
  double d;
};

struct DictionaryValue {
  Header h;
  std::size_t count;
  std::size_t capacity;
  TypeRef* keys;
  TypeRef* values;
};

struct ArrayValue {
  Header h;
  std::size_t count;
  std::size_t capacity;
  TypeRef* items;
};

inline Header* header(TypeRef v) {
  return reinterpret_cast<Header*>(const_cast<Object*>(v));
}

template <class T>
T* value_as(TypeRef v, Type type) {
  if (v == nullptr) return nullptr;
  Header* h = header(v);
  if (h->magic != kMagic || h->type != type) return nullptr;
  return reinterpret_cast<T*>(h);
}

// Allocates `size` zeroed bytes for a value of `type` with one reference; null when out of memory.
Header* allocate(std::size_t size, Type type, bool is_mutable);
// Makes room for one more entry in parallel arrays of `*capacity` pointers; false on failure.
bool grow(TypeRef** first, TypeRef** second, std::size_t count, std::size_t* capacity);

}  // namespace cf::detail
