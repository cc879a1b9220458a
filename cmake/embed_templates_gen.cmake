# Writes OUT: the files below DIR as the built-in template table (see
# embed_templates.cmake). Run with cmake -P.
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*)
list(REMOVE_ITEM files README.md)
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(f ${files})
  file(READ ${DIR}/${f} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kFile${i}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${f}\", std::string_view(reinterpret_cast<const char*>(kFile${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated at build time from a tree of the repository. Do not edit.
#include \"${HEADER}\"

namespace ${NS} {
namespace {
${body}const kelvra::sys::BuiltinFile kTable[] = {
${table}    {\"\", \"\"},
};
}  // namespace

std::span<const kelvra::sys::BuiltinFile> ${FUNC}() { return {kTable, sizeof kTable / sizeof kTable[0] - 1}; }

}  // namespace ${NS}
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
