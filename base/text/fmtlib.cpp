// libfmt's compiled part, for a program that links no libfmt.so.
//
// fmt's headers declare a few functions and explicit instantiations that
// live in the library (not inline unless FMT_HEADER_ONLY). A build that
// links no shared libfmt (the release program links the C++ runtime
// statically, and libfmt.so would bring libstdc++.so back) defines them
// here, once, as the library's own source does: format-inl.h without
// FMT_HEADER_ONLY gives one out-of-line definition of each, so every other
// file keeps calling them rather than inlining copies. A build that links
// libfmt.so (FMT_SHARED, from its CMake package) gets them from there.
#include <fmt/format.h>

#if !defined(FMT_SHARED) && !defined(FMT_HEADER_ONLY)

#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

#ifndef FMT_STATIC_THOUSANDS_SEPARATOR
template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;
#endif

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API void buffer<char>::append(const char*, const char*);
template FMT_API void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                 locale_ref);

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;
template FMT_API void buffer<wchar_t>::append(const wchar_t*, const wchar_t*);

}  // namespace detail
FMT_END_NAMESPACE

#endif
