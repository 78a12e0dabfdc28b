# Writes the viewer's page template as a C++ source: viewer.html with viewer.css and viewer.js
# put in place, so that the tool carries one file and needs nothing beside it.
#   cmake -DSOURCE_DIR=tools/viewer -DOUTPUT=viewer_page.cpp -P embed.cmake
file(READ ${SOURCE_DIR}/viewer.html page)
file(READ ${SOURCE_DIR}/viewer.css style)
file(READ ${SOURCE_DIR}/viewer.js script)
string(FIND "${script}" "</script" closing)
if(NOT closing EQUAL -1)
  message(FATAL_ERROR "viewer.js holds \"</script\", which would end its element in the page")
endif()
string(REPLACE "/*@VIEWER_CSS@*/" "${style}" page "${page}")
string(REPLACE "/*@VIEWER_JS@*/" "${script}" page "${page}")
file(WRITE ${OUTPUT}.html "${page}")
# As bytes, so that no character of the page needs escaping in C++.
file(READ ${OUTPUT}.html hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp "// Generated from tools/viewer/ by embed.cmake: do not edit.
#include \"view_page.h\"

namespace Korvel::Cli {
namespace {
const unsigned char kPage[${size}] = {
${bytes}};
} // namespace

std::string viewerTemplate() {
    return std::string(reinterpret_cast<const char*>(kPage), sizeof kPage);
}

} // namespace Korvel::Cli
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
