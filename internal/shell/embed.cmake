# cmake -DDIR=scripts -DOUT=scripts_data.cpp -P embed.cmake
#
# Writes each script's bytes as a C++ array and a string_view over it, so
# the shells read exactly the text that lives in scripts/.
set(SCRIPTS
  kBashLauncher=launcher.bash
  kZshLauncher=launcher.zsh
  kNuLauncher=launcher.nu
  kBashFirstPrompt=firstprompt.bash
  kZshFirstPrompt=firstprompt.zsh)
set(arrays "")
set(views "")
foreach(entry IN LISTS SCRIPTS)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${entry}" ${start} -1 file)
  file(READ ${DIR}/${file} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR count "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('.x..',){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "
const char ${name}Bytes[] = {
    ${bytes}
};
")
  string(APPEND views "const std::string_view ${name}{${name}Bytes, ${count}};\n")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from internal/shell/scripts by embed.cmake; do not edit.
#include <string_view>

#include \"internal/shell/scripts.h\"

namespace internal::shell::scripts {
namespace {
${arrays}
}  // namespace

${views}
}  // namespace internal::shell::scripts
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
