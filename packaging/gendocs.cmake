# Writes the manual page and the bash and zsh completion scripts of the
# exporter from the binary's own output:
#   cmake -DBIN=<quillstat> [-DEMULATOR=<words>] -DCOLLECTOR_CONFIG=<yaml> -DMAN_DIR=<dir> -DCHANGELOG=<file> -DOUT=<dir> -P gendocs.cmake
# The binary's page has an empty DESCRIPTION; the page installed gets a NAME
# line with a summary, MAN_DIR/description.roff in place of the empty
# DESCRIPTION (with the CONFIGURATION section), and MAN_DIR/trailer.roff after
# the options.
file(MAKE_DIRECTORY ${OUT})
# A sanitizer build's leak report at exit would fail the build.
# EMULATOR: the words that run a cross-built binary, joined by "|" (empty
# for a native build).
string(REPLACE "|" ";" emulator "${EMULATOR}")
set(run ${CMAKE_COMMAND} -E env QUILLSTAT_COLLECTOR_CONFIG=${COLLECTOR_CONFIG} COLUMNS=80
        ASAN_OPTIONS=detect_leaks=0 ${emulator} ${BIN})

function(capture option var)
  execute_process(COMMAND ${run} ${option} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR out STREQUAL "")
    message(FATAL_ERROR "${BIN} ${option} failed (${rc}): ${err}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

capture(--help-man man)
file(READ ${MAN_DIR}/description.roff sections)
string(FIND "${man}" ".SH \"NAME\"\nquillstat\n" at_name)
string(FIND "${man}" ".SH \"DESCRIPTION\"\n" at_desc)
if(at_name LESS 0 OR at_desc LESS 0)
  message(FATAL_ERROR "unexpected --help-man output:\n${man}")
endif()
string(REPLACE ".SH \"NAME\"\nquillstat\n"
       ".SH \"NAME\"\nquillstat \\- Prometheus exporter of numbers read from files\n" man "${man}")
string(REPLACE ".SH \"DESCRIPTION\"\n" ".SH \"DESCRIPTION\"\n${sections}" man "${man}")
file(READ ${MAN_DIR}/trailer.roff tail)
file(WRITE ${OUT}/quillstat.1 "${man}${tail}")

# Compressed as Debian compresses documentation: best, without name or time.
function(compress in out)
  execute_process(COMMAND gzip -9 -n -c ${in} OUTPUT_FILE ${out} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${in} failed")
  endif()
endfunction()
compress(${OUT}/quillstat.1 ${OUT}/quillstat.1.gz)
compress(${CHANGELOG} ${OUT}/changelog.gz)
# The checker's page is written by hand.
compress(${MAN_DIR}/quillstat-check.1 ${OUT}/quillstat-check.1.gz)

# The installed completions run the binary with standard error to
# /dev/null: it reads the configuration first and may report on it (an
# unreadable file, the version line at info), and none of that may reach the
# terminal at a TAB.
function(quiet_completion var)
  set(call [[--completion-bash "${COMP_WORDS[@]:1:$COMP_CWORD}" )]])
  set(quiet [[--completion-bash "${COMP_WORDS[@]:1:$COMP_CWORD}" 2>/dev/null )]])
  string(FIND "${${var}}" "${call}" at)
  if(at LESS 0)
    message(FATAL_ERROR "unexpected completion script:\n${${var}}")
  endif()
  string(REPLACE "${call}" "${quiet}" text "${${var}}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()
capture(--completion-script-bash bash)
quiet_completion(bash)
file(WRITE ${OUT}/quillstat.bash "${bash}")
capture(--completion-script-zsh zsh)
quiet_completion(zsh)
file(WRITE ${OUT}/_quillstat "${zsh}")
