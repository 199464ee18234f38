# Writes a C++ source that holds files as byte arrays, so that a program serves them from
# itself without anything installed beside it.
# Run as: cmake -DOUTPUT=<file.cpp> -DBASE_DIR=<dir> -DFILES=<a;b;c> -P EmbedFiles.cmake
# Each file is named by its path relative to BASE_DIR. The source defines
#   const tonvia::server::EmbeddedFile tonvia::server::embeddedFiles[]  (ending with an empty name)
cmake_minimum_required(VERSION 3.22)

set(body "// Generated from ${BASE_DIR} by cmake/EmbedFiles.cmake: do not edit.\n#include \"pages/EmbeddedFiles.h\"\n\nnamespace tonvia::server\n{\nnamespace\n{\n")
set(entries "")
set(index 0)

foreach(file IN LISTS FILES)
    file(RELATIVE_PATH name "${BASE_DIR}" "${file}")
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" hexLength)
    math(EXPR size "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
    string(APPEND body "const unsigned char file${index}[] = {\n${bytes}0 };\n")
    string(APPEND entries "    { \"${name}\", file${index}, ${size} },\n")
    math(EXPR index "${index} + 1")
endforeach()

string(APPEND body "} // namespace\n\nconst EmbeddedFile embeddedFiles[] = {\n${entries}    { nullptr, nullptr, 0 },\n};\n} // namespace tonvia::server\n")

# Written only when it changes, so an unchanged page compiles nothing again.
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
endif()
if(NOT "${old}" STREQUAL "${body}")
    file(WRITE "${OUTPUT}" "${body}")
endif()
