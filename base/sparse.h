// Members that cost one pointer until they are set.
//
// A record with many members that are nearly always unset (a parsed
// document's rarely used keywords, say) pays for each in full when it is
// made: 48 bytes for an empty std::map, 32 for an empty std::string, 48 for
// an empty std::optional<base::json::Value>, all of it written. Thousands of
// such records are pages. These types hold their value on the heap, made at
// the first write; an unset one reads as the empty value, as Go's nil map
// does. Copies are deep; a moved-from one is unset.
//
//   base::SparseMap<std::string, int> m;    // 8 bytes, nothing allocated
//   if (m.empty()) ...                      // true; reads never allocate
//   m["a"] = 1;                             // the map is made here
//   const std::map<std::string, int>& all = m;
//
//   base::SparseString ref;                 // reads as ""
//   base::SparseOptional<int64_t> bound;    // reads as std::nullopt
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

namespace sparse_detail {

// The value every unset member of one type reads; never destroyed, so a read
// during the process's exit still finds it, and never written.
template <class T>
T& Unset() {
  static T* const none = new T();
  return *none;
}

}  // namespace sparse_detail

// SparseMap is a std::map made at the first write.
template <class K, class V, class Compare = std::less<K>>
class SparseMap {
 public:
  using map_type = std::map<K, V, Compare>;
  using key_type = typename map_type::key_type;
  using mapped_type = typename map_type::mapped_type;
  using value_type = typename map_type::value_type;
  using size_type = typename map_type::size_type;
  using iterator = typename map_type::iterator;
  using const_iterator = typename map_type::const_iterator;

  SparseMap() = default;
  SparseMap(map_type m) { assign(std::move(m)); }  // NOLINT: stands in for a map
  SparseMap(std::initializer_list<value_type> init) : SparseMap(map_type(init)) {}
  SparseMap(const SparseMap& o) : p_(o.empty() ? nullptr : std::make_unique<map_type>(*o.p_)) {}
  SparseMap(SparseMap&&) noexcept = default;
  SparseMap& operator=(const SparseMap& o) {
    if (this != &o) assign(o.map());
    return *this;
  }
  SparseMap& operator=(SparseMap&&) noexcept = default;
  SparseMap& operator=(map_type m) {
    assign(std::move(m));
    return *this;
  }

  // The map, or an empty one while none was made.
  const map_type& map() const { return p_ ? *p_ : sparse_detail::Unset<map_type>(); }
  operator const map_type&() const { return map(); }  // NOLINT: reads as the map

  bool empty() const { return !p_ || p_->empty(); }
  size_type size() const { return p_ ? p_->size() : 0; }
  bool contains(const K& k) const { return p_ && p_->contains(k); }
  size_type count(const K& k) const { return p_ ? p_->count(k) : 0; }
  const V& at(const K& k) const { return map().at(k); }

  // The iterators of an unset map are those of the shared empty one:
  // begin() == end(), and a find() that finds nothing gives end(). Nothing
  // can be written through them, since they reach no element.
  const_iterator begin() const { return map().begin(); }
  const_iterator end() const { return map().end(); }
  const_iterator find(const K& k) const { return map().find(k); }
  iterator begin() { return readable().begin(); }
  iterator end() { return readable().end(); }
  iterator find(const K& k) { return readable().find(k); }

  V& operator[](const K& k) { return made()[k]; }
  V& operator[](K&& k) { return made()[std::move(k)]; }
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    return made().emplace(std::forward<Args>(args)...);
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& k, Args&&... args) {
    return made().try_emplace(k, std::forward<Args>(args)...);
  }
  std::pair<iterator, bool> insert(value_type v) { return made().insert(std::move(v)); }
  // it must be an element's: an unset map has none.
  iterator erase(iterator it) { return p_->erase(it); }
  size_type erase(const K& k) { return p_ ? p_->erase(k) : 0; }
  void clear() { p_.reset(); }

  friend bool operator==(const SparseMap& a, const SparseMap& b) { return a.map() == b.map(); }
  friend bool operator==(const SparseMap& a, const map_type& b) { return a.map() == b; }

 private:
  map_type& readable() { return p_ ? *p_ : sparse_detail::Unset<map_type>(); }
  map_type& made() {
    if (!p_) p_ = std::make_unique<map_type>();
    return *p_;
  }
  void assign(map_type m) {
    if (m.empty()) {
      p_.reset();
    } else if (p_) {
      *p_ = std::move(m);
    } else {
      p_ = std::make_unique<map_type>(std::move(m));
    }
  }

  std::unique_ptr<map_type> p_;
};

// SparseString is a std::string made when it is set to a non-empty text.
class SparseString {
 public:
  SparseString() = default;
  SparseString(std::string s) { assign(std::move(s)); }  // NOLINT: stands in for a string
  SparseString(const char* s) : SparseString(std::string(s)) {}  // NOLINT
  SparseString(const SparseString& o) : p_(o.empty() ? nullptr : std::make_unique<std::string>(*o.p_)) {}
  SparseString(SparseString&&) noexcept = default;
  SparseString& operator=(const SparseString& o) {
    if (this != &o) assign(o.str());
    return *this;
  }
  SparseString& operator=(SparseString&&) noexcept = default;
  SparseString& operator=(std::string s) {
    assign(std::move(s));
    return *this;
  }
  SparseString& operator=(const char* s) { return *this = std::string(s); }
  SparseString& operator=(std::string_view s) { return *this = std::string(s); }

  // The text, or the empty string while none was set.
  const std::string& str() const { return p_ ? *p_ : sparse_detail::Unset<std::string>(); }
  operator const std::string&() const { return str(); }  // NOLINT: reads as the string
  operator std::string_view() const { return str(); }    // NOLINT

  bool empty() const { return !p_ || p_->empty(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  bool starts_with(std::string_view s) const { return str().starts_with(s); }
  bool starts_with(char c) const { return str().starts_with(c); }
  std::string substr(size_t pos, size_t n = std::string::npos) const { return str().substr(pos, n); }
  void clear() { p_.reset(); }

  friend bool operator==(const SparseString& a, const SparseString& b) { return a.str() == b.str(); }
  friend bool operator==(const SparseString& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SparseString& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SparseString& a, const char* b) { return a.str() == b; }

 private:
  void assign(std::string s) {
    if (s.empty()) {
      p_.reset();
    } else if (p_) {
      *p_ = std::move(s);
    } else {
      p_ = std::make_unique<std::string>(std::move(s));
    }
  }

  std::unique_ptr<std::string> p_;
};

// SparseOptional is a std::optional whose value, once set, lives on the heap.
template <class T>
class SparseOptional {
 public:
  using value_type = T;

  SparseOptional() = default;
  SparseOptional(std::nullopt_t) {}                            // NOLINT
  SparseOptional(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT
  SparseOptional(const std::optional<T>& o) : p_(o ? std::make_unique<T>(*o) : nullptr) {}  // NOLINT
  SparseOptional(const SparseOptional& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  SparseOptional(SparseOptional&&) noexcept = default;
  SparseOptional& operator=(const SparseOptional& o) {
    if (this != &o) {
      if (o.p_) {
        *this = *o.p_;
      } else {
        p_.reset();
      }
    }
    return *this;
  }
  SparseOptional& operator=(SparseOptional&&) noexcept = default;
  SparseOptional& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  // x = {} clears a std::optional but would set a value-initialised T
  // here (a bound of 0, a null default): said as = std::nullopt or reset().
  SparseOptional& operator=(std::initializer_list<std::monostate>) = delete;
  SparseOptional& operator=(T v) {
    if (p_) {
      *p_ = std::move(v);
    } else {
      p_ = std::make_unique<T>(std::move(v));
    }
    return *this;
  }
  SparseOptional& operator=(const std::optional<T>& o) {
    if (o) return *this = *o;
    p_.reset();
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // As std::optional's: the value must be there.
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  template <class U>
  T value_or(U&& fallback) const {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
  }
  void reset() { p_.reset(); }
  operator std::optional<T>() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }  // NOLINT

  friend bool operator==(const SparseOptional& a, const SparseOptional& b) {
    return a.p_ ? (b.p_ && *a.p_ == *b.p_) : !b.p_;
  }
  friend bool operator==(const SparseOptional& a, std::nullopt_t) { return !a.p_; }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace base
