#pragma once
// Reference-counted property values shared by the audio plug-in and its host: strings, numbers,
// dictionaries that enumerate in insertion order, and arrays. A value made by one side may be
// kept and released by the other. Retain and release are safe from any thread; a value is
// immutable once shared, except that a mutable dictionary or array must only be changed by the
// thread that builds it. Nothing here throws; allocation failure answers null or false.
#include <cstddef>
#include <cstdint>
#include <utility>

namespace cf {

struct Object;
struct String;
struct Number;
struct Dictionary;
struct Array;
using TypeRef = const Object*;
using StringRef = const String*;
using NumberRef = const Number*;
using DictionaryRef = const Dictionary*;
using ArrayRef = const Array*;

enum class Type : std::uint32_t { kInvalid = 0, kString, kNumber, kDictionary, kArray };

// The same pointer seen as a generic value.
template <class T>
TypeRef as_type(const T* value) {
  return reinterpret_cast<TypeRef>(value);
}

// Generic operations; null is allowed and answers kInvalid, false or null.
Type type_of(TypeRef value);
TypeRef retain(TypeRef value);
void release(TypeRef value);
std::int32_t retain_count(TypeRef value);
// Deep equality: strings by bytes, numbers by value (1 equals 1.0), dictionaries by content in any
// order, arrays element by element.
bool equal(TypeRef a, TypeRef b);

// The value as the given type, or null when it is another type.
StringRef as_string(TypeRef value);
NumberRef as_number(TypeRef value);
DictionaryRef as_dictionary(TypeRef value);
ArrayRef as_array(TypeRef value);

// Strings hold UTF-8. Null when the bytes are not UTF-8.
StringRef string_create(const char* utf8, std::size_t length);
StringRef string_create(const char* utf8);
std::size_t string_length(StringRef s);  // bytes
const char* string_data(StringRef s);    // NUL-terminated
// Copies the text with a terminating NUL into `buffer`; false (and an empty buffer) when it does
// not fit or holds a NUL of its own.
bool string_copy_utf8(StringRef s, char* buffer, std::size_t size);

NumberRef number_create(std::int64_t value);
NumberRef number_create_double(double value);
bool number_is_float(NumberRef n);
double number_double(NumberRef n);
// The number as a 64-bit integer: floats truncated toward zero, saturated at the range's ends.
std::int64_t number_int64(NumberRef n);

// A mutable dictionary. `dictionary_set` retains key and value and replaces the value of an equal
// key in its place; false when the dictionary is immutable or memory ran out.
Dictionary* dictionary_create_mutable(std::size_t capacity);
bool dictionary_set(Dictionary* d, TypeRef key, TypeRef value);
// An immutable copy holding the same keys and values, in the same order.
DictionaryRef dictionary_copy(DictionaryRef d);
std::size_t dictionary_count(DictionaryRef d);
TypeRef dictionary_key_at(DictionaryRef d, std::size_t index);
TypeRef dictionary_value_at(DictionaryRef d, std::size_t index);
TypeRef dictionary_get(DictionaryRef d, TypeRef key);
TypeRef dictionary_get(DictionaryRef d, const char* key);

Array* array_create_mutable(std::size_t capacity);
bool array_append(Array* a, TypeRef value);  // retains
std::size_t array_count(ArrayRef a);
TypeRef array_at(ArrayRef a, std::size_t index);

// Owns one reference. Moves hand it on; copies retain.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(const T* adopted) : p_(adopted) {}
  static Ref retained(const T* p) {
    retain(as_type(p));
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { retain(as_type(p_)); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { release(as_type(p_)); }

  const T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up ownership without releasing.
  const T* leak() { return std::exchange(p_, nullptr); }

 private:
  const T* p_ = nullptr;
};

}  // namespace cf
