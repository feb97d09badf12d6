# SPDX-License-Identifier: MIT
# Warnings for every target of the project: -Wall -Wextra and a few that catch
# real faults in code that handles sizes and offsets.
add_compile_options(-Wall -Wextra -Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>
                    $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual> -Wformat=2)
if(KESTRIX_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
