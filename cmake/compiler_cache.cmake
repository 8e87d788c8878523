# Compiles through ccache when it is installed. Precompiled headers are cached
# only when ccache may skip the checks that the -include of a .gch defeats:
# the header's macros are part of the .gch, whose bytes ccache hashes anyway,
# and __TIME__/__DATE__ are used by none of the headers we precompile.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER
    ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
endif()
