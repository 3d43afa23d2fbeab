# Fails when a library of one vector flavour defines shared code (a weak
# function: an inline function or template instance emitted out of line)
# outside that flavour's namespace: the linker keeps one copy of such a
# function for the whole module, which could then be the copy compiled for
# instructions the processor lacks.  Weak data (typeinfo, the personality
# routine's pointer) holds no instructions.
#   cmake -DNM=nm -DLIBRARY=libzentrova_kernels_avx2.a -DFLAVOUR=avx2 -P check_flavour_symbols.cmake
execute_process(COMMAND ${NM} --defined-only --demangle ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(strays "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ W (.*)$")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name MATCHES "::${FLAVOUR}::")
      list(APPEND strays "${name}")
    endif()
  endif()
endforeach()
if(strays)
  list(JOIN strays "\n  " listed)
  message(FATAL_ERROR "shared symbols outside namespace ${FLAVOUR} in ${LIBRARY}:\n  ${listed}")
endif()
