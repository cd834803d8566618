# Writes the C++ source that holds the browser terminal's third-party files
# (the emulator's minified script, its fit add-on and its style sheet) as
# string constants, so the page can carry them inline. Run with -P and
#   -DXTERM_SCRIPT=<xterm.js> -DFIT_SCRIPT=<addon-fit.js> -DXTERM_STYLE=<xterm.css> -DOUT=<file.cpp>
set(delimiter "browser_asset")

function(read_asset path outVar)
  file(READ "${path}" content)
  # The source-map comment would make a browser's developer tools fetch a
  # file the page cannot serve.
  string(FIND "${content}" "//# sourceMappingURL=" mapAt REVERSE)
  if(mapAt GREATER -1)
    string(SUBSTRING "${content}" 0 ${mapAt} content)
  endif()
  # Inside an inline <script> or <style> these would end the element early.
  string(TOLOWER "${content}" lower)
  foreach(bad "</script" "</style" "<!--" ")${delimiter}\"")
    string(FIND "${lower}" "${bad}" at)
    if(at GREATER -1)
      message(FATAL_ERROR "${path} holds \"${bad}\" and cannot be embedded as it is")
    endif()
  endforeach()
  set(${outVar} "${content}" PARENT_SCOPE)
endfunction()

read_asset("${XTERM_SCRIPT}" xterm_script)
read_asset("${FIT_SCRIPT}" fit_script)
read_asset("${XTERM_STYLE}" xterm_style)

set(out "// Generated from tools/node_modules/@xterm at build time; do not edit.\n")
string(APPEND out "#include \"internal/terminal/browser_assets.hpp\"\n\nnamespace terminal::assets {\n\n")
string(APPEND out "const std::string_view kXtermScript = R\"${delimiter}(${xterm_script})${delimiter}\";\n\n")
string(APPEND out "const std::string_view kFitScript = R\"${delimiter}(${fit_script})${delimiter}\";\n\n")
string(APPEND out "const std::string_view kXtermStyle = R\"${delimiter}(${xterm_style})${delimiter}\";\n\n")
string(APPEND out "}  // namespace terminal::assets\n")
file(WRITE "${OUT}.tmp" "${out}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
