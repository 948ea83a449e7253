# cmake -DDIR=templates -DFILES="a.md;b/c.md" -DOUT=templates_data.cpp -P embed.cmake
#
# Writes each file's bytes as a C++ array, with a table from the file's path
# below DIR to its bytes.
function(to_array file var)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR count "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " body "${body}")
  set(${var} "${body}" PARENT_SCOPE)
  set(${var}_size ${count} PARENT_SCOPE)
endfunction()

set(arrays "")
set(rows "")
set(i 0)
foreach(f IN LISTS FILES)
  to_array(${DIR}/${f} data)
  string(APPEND arrays "const unsigned char kFile${i}[] = {\n    ${data} 0x00\n};\n")
  string(APPEND rows "    {\"${f}\", kFile${i}, ${data_size}},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE ${OUT}.tmp "// Generated from the templates folder by embed.cmake; do not edit.
#include <cstddef>

#include \"internal/jovskill/embedded.h\"

namespace internal::jovskill::detail {

namespace {

${arrays}
}  // namespace

const EmbeddedFile kEmbeddedFiles[] = {
${rows}};
const size_t kEmbeddedFileCount = ${i};

}  // namespace internal::jovskill::detail
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
