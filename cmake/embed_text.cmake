# Build-time embedding of a text file into the program, so nothing is read at run time.
#
# kuvo_embed_text(OUT_VAR INPUT NAMESPACE SYMBOL): generates a C++ source that defines
# `const std::string_view NAMESPACE::SYMBOL` holding the bytes of INPUT, and appends
# its path to OUT_VAR (add it to a library's sources). The source is rebuilt whenever
# INPUT changes.
#
# The same file runs as a script (cmake -P) to write that source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # Every byte as a hexadecimal escape inside string literals: any byte sequence
  # survives, whatever quotes or delimiters the text holds, and the view is a
  # constant (no start-up code runs to make it).
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
  # One literal per line of the text keeps the generated source readable.
  string(REPLACE "\\x0a" "\\x0a\"\n    \"" bytes "${bytes}")
  get_filename_component(input_name "${INPUT}" NAME)
  file(WRITE "${OUTPUT}.tmp"
    "// Generated from ${input_name} at build time; do not edit.\n"
    "#include <string_view>\n\n"
    "namespace ${NAMESPACE} {\n"
    "extern const std::string_view ${SYMBOL};\n"
    "const std::string_view ${SYMBOL}{\n    \"${bytes}\",\n    ${size}};\n"
    "}  // namespace ${NAMESPACE}\n")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(KUVO_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(kuvo_embed_text out_var input namespace symbol)
  get_filename_component(input_path "${input}" ABSOLUTE)
  get_filename_component(input_name "${input}" NAME_WE)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${input_name}_text.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input_path} -DOUTPUT=${output}
      -DNAMESPACE=${namespace} -DSYMBOL=${symbol} -P ${KUVO_EMBED_TEXT_SCRIPT}
    DEPENDS ${input_path} ${KUVO_EMBED_TEXT_SCRIPT}
    COMMENT "Embedding ${input_name}"
    VERBATIM)
  set(${out_var} ${${out_var}} ${output} PARENT_SCOPE)
endfunction()
