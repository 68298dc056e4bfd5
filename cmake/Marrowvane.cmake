# Each library takes every source file below its folder, so a new module needs no edit here.
function(marrowvane_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(${out} ${found} PARENT_SCOPE)
endfunction()
