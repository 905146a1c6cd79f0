# Joins the objects of one host target into OUTPUT, keeping global only the symbols that start with
# KEEP (the target's namespace); see PinpointHostTargets.cmake.
#   cmake -DLINKER=ld -DOBJCOPY=objcopy -DNM=nm -DOBJECTS=a.o;b.o -DOUTPUT=out.o -DKEEP=prefix -P this
#
# Made local, a copy of a function is only a copy; a copy of a variable would be a second variable.
# Static variables of inline functions and of templates (one shared object each in a normal link)
# are therefore refused: such state belongs in a baseline source. Copies of constant objects are
# fine: vtables, type_info objects and names (compared by name), the personality routine's pointer.
set(joined ${OUTPUT}.joined.o)
execute_process(COMMAND ${LINKER} -r --force-group-allocation -o ${joined} ${OBJECTS}
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "joining ${OBJECTS} failed")
endif()

execute_process(COMMAND ${NM} --defined-only ${joined} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} ${joined} failed")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(shared_state "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>": u is a unique global (a static of an inline function), V/v a weak
  # object (a static data member of a template, an inline variable).
  if(line MATCHES "^[0-9a-f]* ([uVv]) (.+)$" AND NOT CMAKE_MATCH_2 MATCHES "^(_ZT[ISVT]|DW\\.ref\\.)")
    list(APPEND shared_state ${CMAKE_MATCH_2})
  endif()
endforeach()
if(shared_state)
  message(FATAL_ERROR "host kernels ${OBJECTS} define shared variables, which every target would "
                      "get a copy of: ${shared_state}")
endif()

execute_process(COMMAND ${OBJCOPY} --wildcard --keep-global-symbol=${KEEP}* ${joined} ${OUTPUT}
                RESULT_VARIABLE failed)
file(REMOVE ${joined})
if(failed)
  message(FATAL_ERROR "${OBJCOPY} ${joined} failed")
endif()
