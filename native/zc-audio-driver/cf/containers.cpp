/*
 * Implements the dictionary and array values as reference-counted blocks that own their pointer
 * storage. A dictionary keeps keys and values in two parallel arrays searched from front to back,
 * so lookups take linear time and entries keep the order in which they were added. Storing an
 * entry takes a reference to it, while the lookup functions return borrowed pointers that callers
 * must retain to keep beyond the container. Null or wrongly typed arguments give null, 0 or false.
 */
#include <cstdlib>
#include <cstring>

#include "objects.hpp"

namespace cf {

using namespace detail;

// The capacity is a first reservation, not a limit. With 0 both arrays stay null until the first
// dictionary_set lets grow allocate them.
Dictionary* dictionary_create_mutable(std::size_t capacity) {
  Header* h = allocate(sizeof(DictionaryValue), Type::kDictionary, true);
  if (h == nullptr) return nullptr;
  auto* d = reinterpret_cast<DictionaryValue*>(h);
  if (capacity != 0) {
    d->keys = static_cast<TypeRef*>(std::malloc(capacity * sizeof(TypeRef)));
    d->values = static_cast<TypeRef*>(std::malloc(capacity * sizeof(TypeRef)));
    if (d->keys == nullptr || d->values == nullptr) {
      // The count is still 0, so this frees whichever array was allocated and the block itself
      // without touching any entry.
      release(reinterpret_cast<TypeRef>(h));
      return nullptr;
    }
    d->capacity = capacity;
  }
  return reinterpret_cast<Dictionary*>(h);
}

// An equal key keeps its stored key object and slot; just the value is replaced.
bool dictionary_set(Dictionary* dict, TypeRef key, TypeRef value) {
  auto* d = value_as<DictionaryValue>(as_type(dict), Type::kDictionary);
  if (d == nullptr || !d->h.is_mutable || key == nullptr || value == nullptr) return false;
  for (std::size_t i = 0; i < d->count; ++i) {
    if (equal(d->keys[i], key)) {
      // Retain comes first because value may be the very object already stored, and releasing its
      // last reference would destroy it.
      retain(value);
      release(d->values[i]);
      d->values[i] = value;
      return true;
    }
  }
  // Room is made before any reference is taken, so a failure leaves the entries as they were with
  // nothing to undo.
  if (!grow(&d->keys, &d->values, d->count, &d->capacity)) return false;
  d->keys[d->count] = retain(key);
  d->values[d->count] = retain(value);
  ++d->count;
  return true;
}

// The copy is shallow: it shares the entries, adds a reference to each, and can no longer be
// changed through dictionary_set.
DictionaryRef dictionary_copy(DictionaryRef dict) {
  auto* src = value_as<DictionaryValue>(as_type(dict), Type::kDictionary);
  if (src == nullptr) return nullptr;
  Dictionary* copy = dictionary_create_mutable(src->count);
  if (copy == nullptr) return nullptr;
  auto* d = reinterpret_cast<DictionaryValue*>(copy);
  // The copy was created with room for src->count entries, so the slots can be filled directly
  // without grow or a key search.
  for (std::size_t i = 0; i < src->count; ++i) {
    d->keys[i] = retain(src->keys[i]);
    d->values[i] = retain(src->values[i]);
  }
  d->count = src->count;
  d->h.is_mutable = false;
  return copy;
}

std::size_t dictionary_count(DictionaryRef dict) {
  auto* d = value_as<DictionaryValue>(as_type(dict), Type::kDictionary);
  return d == nullptr ? 0 : d->count;
}

TypeRef dictionary_key_at(DictionaryRef dict, std::size_t index) {
  auto* d = value_as<DictionaryValue>(as_type(dict), Type::kDictionary);
  return d == nullptr || index >= d->count ? nullptr : d->keys[index];
}

// The same index in dictionary_key_at gives the matching key.
TypeRef dictionary_value_at(DictionaryRef dict, std::size_t index) {
  auto* d = value_as<DictionaryValue>(as_type(dict), Type::kDictionary);
  return d == nullptr || index >= d->count ? nullptr : d->values[index];
}

// Null means the key is absent, since dictionary_set refuses null values.
TypeRef dictionary_get(DictionaryRef dict, TypeRef key) {
  auto* d = value_as<DictionaryValue>(as_type(dict), Type::kDictionary);
  if (d == nullptr) return nullptr;
  for (std::size_t i = 0; i < d->count; ++i) {
    if (equal(d->keys[i], key)) return d->values[i];
  }
  return nullptr;
}

// Compares bytes without creating a string value. A stored key with an embedded zero byte never
// matches, because strlen stops at the first one.
TypeRef dictionary_get(DictionaryRef dict, const char* key) {
  auto* d = value_as<DictionaryValue>(as_type(dict), Type::kDictionary);
  if (d == nullptr || key == nullptr) return nullptr;
  const std::size_t n = std::strlen(key);
  for (std::size_t i = 0; i < d->count; ++i) {
    auto* s = value_as<StringValue>(d->keys[i], Type::kString);
    if (s != nullptr && s->length == n && std::memcmp(s->bytes, key, n) == 0) return d->values[i];
  }
  return nullptr;
}

Array* array_create_mutable(std::size_t capacity) {
  Header* h = allocate(sizeof(ArrayValue), Type::kArray, true);
  if (h == nullptr) return nullptr;
  auto* a = reinterpret_cast<ArrayValue*>(h);
  if (capacity != 0) {
    a->items = static_cast<TypeRef*>(std::malloc(capacity * sizeof(TypeRef)));
    if (a->items == nullptr) {
      release(reinterpret_cast<TypeRef>(h));
      return nullptr;
    }
    a->capacity = capacity;
  }
  return reinterpret_cast<Array*>(h);
}

bool array_append(Array* array, TypeRef value) {
  auto* a = value_as<ArrayValue>(as_type(array), Type::kArray);
  if (a == nullptr || !a->h.is_mutable || value == nullptr) return false;
  // An array has one pointer list, so the second is null.
  if (!grow(&a->items, nullptr, a->count, &a->capacity)) return false;
  a->items[a->count++] = retain(value);
  return true;
}

std::size_t array_count(ArrayRef array) {
  auto* a = value_as<ArrayValue>(as_type(array), Type::kArray);
  return a == nullptr ? 0 : a->count;
}

TypeRef array_at(ArrayRef array, std::size_t index) {
  auto* a = value_as<ArrayValue>(as_type(array), Type::kArray);
  return a == nullptr || index >= a->count ? nullptr : a->items[index];
}

}  // namespace cf
