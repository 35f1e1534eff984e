# The desktop entry, written from resources/kesto.desktop.in for a program
# installed at a given path. A path may hold spaces or any other character a
# user's prefix or home folder does; the entry must still name it exactly,
# as desktop entries spell values:
#
#   Exec     one argument: enclosed in double quotes when it holds a reserved
#            character, with \ " ` $ escaped by a backslash inside the
#            quotes; % doubled (it starts a field code); then escaped as
#            every string value is.
#   TryExec  a string value: \ and the control characters escaped.
#
# Included by the install rules; also a script, for tests:
#   cmake -DPROGRAM=PATH -DTEMPLATE=FILE -DOUTPUT=FILE -P KestoDesktopEntry.cmake

# A string value: backslash first, then the characters it introduces.
function(kesto_desktop_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# One argument of an Exec value.
function(kesto_desktop_exec_argument out argument)
  # Space, tab, line feed and " ' \ > < ~ | & ; $ * ? # ( ) `
  if(argument MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
    string(REPLACE "\\" "\\\\" argument "${argument}")
    string(REPLACE "\"" "\\\"" argument "${argument}")
    string(REPLACE "`" "\\`" argument "${argument}")
    string(REPLACE "$" "\\$" argument "${argument}")
    set(argument "\"${argument}\"")
  endif()
  string(REPLACE "%" "%%" argument "${argument}")
  kesto_desktop_string(argument "${argument}")
  set(${out} "${argument}" PARENT_SCOPE)
endfunction()

function(kesto_write_desktop_entry template output program)
  if(program MATCHES "%")
    # Written as the rules say (doubled), which GLib does not read: it looks
    # for the program before undoing the doubling.
    message(WARNING "${program} holds a %: GNOME and other GLib-based desktops will not "
                    "start it from the menu or for kesto: links; choose an install prefix "
                    "without one")
  endif()
  kesto_desktop_exec_argument(KESTO_EXEC_PROGRAM "${program}")
  kesto_desktop_string(KESTO_TRYEXEC_PROGRAM "${program}")
  configure_file("${template}" "${output}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(required PROGRAM TEMPLATE OUTPUT)
    if(NOT DEFINED ${required})
      message(FATAL_ERROR "KestoDesktopEntry.cmake needs -D${required}=...")
    endif()
  endforeach()
  kesto_write_desktop_entry("${TEMPLATE}" "${OUTPUT}" "${PROGRAM}")
endif()
