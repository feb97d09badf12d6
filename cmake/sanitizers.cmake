# SPDX-License-Identifier: MIT
# AddressSanitizer and UndefinedBehaviorSanitizer for the whole build, shared
# module included, so that the tests catch memory and arithmetic faults.
if(KESTRIX_SANITIZERS)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
