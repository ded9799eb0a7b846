/*
 * Supplies what the value types share: allocation, growth of pointer arrays, reference counting,
 * checked casts and deep equality. A value starts with one reference from allocate, gains more
 * through retain, and is torn down by destroy when release drops the last. Destroying a container
 * releases its entries, which may destroy them in turn. The magic number and type in the header
 * let the casts turn down a value of another kind.
 */
#include <cstdlib>
#include <cstring>

#include "objects.hpp"

namespace cf {

using namespace detail;

namespace detail {

// Creators rely on the zeroed memory: counts start at 0, pointers at null and numbers as integers.
Header* allocate(std::size_t size, Type type, bool is_mutable) {
  auto* h = static_cast<Header*>(std::calloc(1, size));
  if (h == nullptr) return nullptr;
  h->magic = kMagic;
  h->type = type;
  h->refs.store(1, std::memory_order_relaxed);
  h->is_mutable = is_mutable;
  return h;
}

// Capacity goes from 0 to 4, then doubles: 4, 8, 16. It is called before each insertion, and count
// equal to capacity means full.
bool grow(TypeRef** first, TypeRef** second, std::size_t count, std::size_t* capacity) {
  if (count < *capacity) return true;
  const std::size_t next = *capacity < 4 ? 4 : *capacity * 2;
  auto* a = static_cast<TypeRef*>(std::realloc(*first, next * sizeof(TypeRef)));
  if (a == nullptr) return false;
  *first = a;
  if (second != nullptr) {
    auto* b = static_cast<TypeRef*>(std::realloc(*second, next * sizeof(TypeRef)));
    // The first array may already be larger here, but *capacity keeps the old value, which still
    // holds for both, so a later call can try again.
    if (b == nullptr) return false;
    *second = b;
  }
  *capacity = next;
  return true;
}

}  // namespace detail

namespace {

void destroy(Header* h) {
  switch (h->type) {
    case Type::kDictionary: {
      auto* d = reinterpret_cast<DictionaryValue*>(h);
      for (std::size_t i = 0; i < d->count; ++i) {
        release(d->keys[i]);
        release(d->values[i]);
      }
      std::free(d->keys);
      std::free(d->values);
      break;
    }
    case Type::kArray: {
      auto* a = reinterpret_cast<ArrayValue*>(h);
      for (std::size_t i = 0; i < a->count; ++i) release(a->items[i]);
      std::free(a->items);
      break;
    }
    // Strings and numbers live in a single block, so there is nothing else to free.
    default:
      break;
  }
  h->magic = 0;
  std::free(h);
}

}  // namespace

Type type_of(TypeRef value) {
  if (value == nullptr || header(value)->magic != kMagic) return Type::kInvalid;
  return header(value)->type;
}

TypeRef retain(TypeRef value) {
  // Relaxed order is enough because the caller already holds a reference that keeps the value
  // alive.
  if (value != nullptr) header(value)->refs.fetch_add(1, std::memory_order_relaxed);
  return value;
}

void release(TypeRef value) {
  if (value == nullptr) return;
  Header* h = header(value);
  // fetch_sub returns the count before the subtraction, so 1 marks the last reference. The
  // acquire-release order makes other threads' earlier writes visible before the value is
  // destroyed.
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(h);
}

std::int32_t retain_count(TypeRef value) {
  return value == nullptr ? 0 : header(value)->refs.load(std::memory_order_relaxed);
}

// This cast and the three below take no reference; the result lives as long as v does.
StringRef as_string(TypeRef v) {
  return type_of(v) == Type::kString ? reinterpret_cast<StringRef>(v) : nullptr;
}
NumberRef as_number(TypeRef v) {
  return type_of(v) == Type::kNumber ? reinterpret_cast<NumberRef>(v) : nullptr;
}
DictionaryRef as_dictionary(TypeRef v) {
  return type_of(v) == Type::kDictionary ? reinterpret_cast<DictionaryRef>(v) : nullptr;
}
ArrayRef as_array(TypeRef v) {
  return type_of(v) == Type::kArray ? reinterpret_cast<ArrayRef>(v) : nullptr;
}

bool equal(TypeRef a, TypeRef b) {
  // Two nulls are equal through this test; null against a value fails at the next one.
  if (a == b) return true;
  const Type t = type_of(a);
  if (t == Type::kInvalid || t != type_of(b)) return false;
  switch (t) {
    case Type::kString: {
      auto* x = reinterpret_cast<StringValue*>(header(a));
      auto* y = reinterpret_cast<StringValue*>(header(b));
      return x->length == y->length && std::memcmp(x->bytes, y->bytes, x->length) == 0;
    }
    case Type::kNumber: {
      auto* x = reinterpret_cast<NumberValue*>(header(a));
      auto* y = reinterpret_cast<NumberValue*>(header(b));
      // Integers are compared as integers because doubles cannot tell 2^53 from 2^53 + 1. With a
      // float on either side, 1 equals 1.0.
      if (!x->is_float && !y->is_float) return x->i == y->i;
      return number_double(reinterpret_cast<NumberRef>(a)) ==
             number_double(reinterpret_cast<NumberRef>(b));
    }
    case Type::kDictionary: {
      auto x = reinterpret_cast<DictionaryRef>(a);
      auto y = reinterpret_cast<DictionaryRef>(b);
      const std::size_t n = dictionary_count(x);
      if (n != dictionary_count(y)) return false;
      for (std::size_t i = 0; i < n; ++i) {
        // Order does not matter. A key that y lacks yields null, which never equals a stored
        // value.
        if (!equal(dictionary_value_at(x, i), dictionary_get(y, dictionary_key_at(x, i)))) {
          return false;
        }
      }
      return true;
    }
    case Type::kArray: {
      auto x = reinterpret_cast<ArrayRef>(a);
      auto y = reinterpret_cast<ArrayRef>(b);
      const std::size_t n = array_count(x);
      if (n != array_count(y)) return false;
      for (std::size_t i = 0; i < n; ++i) {
        if (!equal(array_at(x, i), array_at(y, i))) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace cf
