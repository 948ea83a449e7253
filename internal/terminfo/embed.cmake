# cmake -DTIC=tic -DSRC=xterm-jov.src -DWORK=dir -DOUT=entry_data.cpp -P embed.cmake
#
# Compiles the entry with extended capabilities and writes the compiled bytes
# and the source text as C++ arrays.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(
  COMMAND ${TIC} -x -o ${WORK} ${SRC}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tic failed on ${SRC}:\n${out}${err}")
endif()
set(compiled "")
foreach(sub x 78)
  if(EXISTS ${WORK}/${sub}/xterm-jov)
    set(compiled ${WORK}/${sub}/xterm-jov)
    break()
  endif()
endforeach()
if(compiled STREQUAL "")
  message(FATAL_ERROR "tic wrote no xterm-jov entry under ${WORK}")
endif()

function(to_array file var)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR count "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " body "${body}")
  set(${var} "${body}" PARENT_SCOPE)
  set(${var}_size ${count} PARENT_SCOPE)
endfunction()

to_array(${compiled} bin)
to_array(${SRC} src)
file(WRITE ${OUT}.tmp "// Generated from xterm-jov.src by embed.cmake; do not edit.
#include <cstddef>

namespace internal::terminfo::detail {

extern const unsigned char kCompiledEntry[];
extern const size_t kCompiledEntrySize;
extern const unsigned char kEntrySource[];
extern const size_t kEntrySourceSize;

const unsigned char kCompiledEntry[] = {
    ${bin}
};
const size_t kCompiledEntrySize = ${bin_size};
const unsigned char kEntrySource[] = {
    ${src}
};
const size_t kEntrySourceSize = ${src_size};

}  // namespace internal::terminfo::detail
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
