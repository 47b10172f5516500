# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# strip-comment.cmake -DOBJCOPY=... -DPROGRAM=... -DDEBUG_FILE=...: removes PROGRAM's .comment section, run after
# each link (cmake/packaging.cmake), and keeps its debug information apart in DEBUG_FILE,
# which the -dbgsym packages ship. Written to a second file and moved over the first, so that
# an objcopy that cannot read the program (one of another machine) leaves it whole; the
# section then stays, there is no debug file, and this says so.
execute_process(COMMAND "${OBJCOPY}" --remove-section=.comment "${PROGRAM}" "${PROGRAM}.nocomment"
                RESULT_VARIABLE failed ERROR_VARIABLE said)
if(failed)
  file(REMOVE "${PROGRAM}.nocomment")
  message(STATUS "${OBJCOPY} cannot read ${PROGRAM} (${said}): its .comment section stays")
else()
  file(RENAME "${PROGRAM}.nocomment" "${PROGRAM}")
  execute_process(COMMAND "${OBJCOPY}" --only-keep-debug "${PROGRAM}" "${DEBUG_FILE}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJCOPY} --only-keep-debug ${PROGRAM} failed")
  endif()
endif()
