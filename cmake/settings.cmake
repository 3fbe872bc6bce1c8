# Build-time settings: values that a production build sets and that carry only
# development defaults here (never real secrets). Each one is a CMake cache variable;
# all of them land in one generated header, kuvo/settings.h (namespace kuvo::settings),
# and in kuvo/settings.json, which independent test fixtures read instead of keeping
# a copy.
#
# Add a setting with kuvo_setting(NAME "default" "what it is"); the C++ name is the
# lower-case NAME. Binary values are written as lower-case hex text.

set(KUVO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set_property(GLOBAL PROPERTY KUVO_SETTINGS "")

function(kuvo_setting name default doc)
  set(KUVO_${name} "${default}" CACHE STRING "${doc}")
  set_property(GLOBAL APPEND PROPERTY KUVO_SETTINGS ${name})
endfunction()

# --- the settings -------------------------------------------------------------
# One line per setting; a production build overrides each with -DKUVO_<NAME>=...
kuvo_setting(PRODUCT_VERSION "${PROJECT_VERSION}" "Version the programs report")

# --- generation -------------------------------------------------------------
function(kuvo_write_settings)
  get_property(names GLOBAL PROPERTY KUVO_SETTINGS)
  set(header "// Generated from cmake/settings.cmake; do not edit.\n#pragma once\n#include <string_view>\n\nnamespace kuvo::settings {\n")
  set(json "{\n")
  set(sep "")
  foreach(name IN LISTS names)
    string(TOLOWER "${name}" cxx_name)
    set(value "${KUVO_${name}}")
    string(REPLACE "\\" "\\\\" escaped "${value}")
    string(REPLACE "\"" "\\\"" escaped "${escaped}")
    string(APPEND header "inline constexpr std::string_view ${cxx_name} = \"${escaped}\";\n")
    string(APPEND json "${sep}  \"${cxx_name}\": \"${escaped}\"")
    set(sep ",\n")
  endforeach()
  string(APPEND header "}  // namespace kuvo::settings\n")
  string(APPEND json "\n}\n")
  file(CONFIGURE OUTPUT ${KUVO_GENERATED_DIR}/kuvo/settings.h CONTENT "${header}" @ONLY)
  file(CONFIGURE OUTPUT ${KUVO_GENERATED_DIR}/kuvo/settings.json CONTENT "${json}" @ONLY)
endfunction()
cmake_language(DEFER CALL kuvo_write_settings)
