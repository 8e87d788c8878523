# Links with the fastest linker the compiler can drive: the test binaries are
# many and large (sanitizers and debug info), and GNU ld spends most of a
# warm build linking them. scripts/install installs lld; without it, gold,
# then the default.
include(CheckLinkerFlag)
foreach(linker lld gold)
  string(TOUPPER "${linker}" upper)
  check_linker_flag(CXX "-fuse-ld=${linker}" ASSETS_PROXY_HAS_LD_${upper})
  if(ASSETS_PROXY_HAS_LD_${upper})
    add_link_options(-fuse-ld=${linker})
    break()
  endif()
endforeach()
