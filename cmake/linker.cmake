# Links with a faster linker than GNU ld when the compiler can drive one: the
# test binaries are many and large (sanitizers and line tables), and a build
# whose objects all come from the compiler cache still links every one.
# scripts/install installs lld; without it, gold, then the default.
include(CheckLinkerFlag)
foreach(linker lld gold)
  string(TOUPPER "${linker}" upper)
  check_linker_flag(CXX "-fuse-ld=${linker}" ASSETS_PROXY_HAS_LD_${upper})
  if(ASSETS_PROXY_HAS_LD_${upper})
    add_link_options(-fuse-ld=${linker})
    break()
  endif()
endforeach()
