# The fuzz build (CW_FUZZ=ON, scripts/build.sh fuzz): clang with
# libFuzzer's coverage hooks in every object and AddressSanitizer with
# UndefinedBehaviorSanitizer, so that a fault anywhere below a fuzz target
# ends its run. Only the targets of fuzz/ are meant to be built here.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "CW_FUZZ needs clang with libFuzzer (clang-16 and libclang-rt-16-dev)")
endif()
if(CW_SANITIZE)
  message(FATAL_ERROR "CW_FUZZ brings its own sanitizers; leave CW_SANITIZE off")
endif()
# libstdc++ 12 offers <expected> only when __cpp_concepts is at least
# 202002L, which clang 16 implements without announcing it.
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts;-D__cpp_concepts=202002L>")
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
