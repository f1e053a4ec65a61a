# The branch and commit the tree was configured from, for the SDK's start-up lines. A tree
# that is no git checkout, or a machine without git, keeps the texts that say none is known.
set(ZELTU_GIT_BRANCH_TEXT "Unknown_Branch")
set(ZELTU_GIT_COMMIT_TEXT "Unknown_Commit")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE _zeltu_git_rb
                  OUTPUT_VARIABLE _zeltu_git_branch ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE _zeltu_git_rc
                  OUTPUT_VARIABLE _zeltu_git_commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_zeltu_git_rb EQUAL 0 AND _zeltu_git_rc EQUAL 0 AND _zeltu_git_commit MATCHES "^[0-9a-f]+$")
    # A branch name may hold characters a C string or a log line should not.
    string(REGEX REPLACE "[^A-Za-z0-9._/+-]" "_" ZELTU_GIT_BRANCH_TEXT "${_zeltu_git_branch}")
    set(ZELTU_GIT_COMMIT_TEXT "${_zeltu_git_commit}")
    # Configure again when HEAD moves, so the texts follow new commits and checkouts.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _zeltu_git_dir
                    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --symbolic-full-name HEAD
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _zeltu_git_ref
                    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_zeltu_git_watch "${_zeltu_git_dir}/HEAD")
    if(_zeltu_git_ref MATCHES "^refs/")
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${_zeltu_git_ref}
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _zeltu_git_ref_file
                      ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(_zeltu_git_ref_file AND NOT IS_ABSOLUTE "${_zeltu_git_ref_file}")
        set(_zeltu_git_ref_file "${CMAKE_SOURCE_DIR}/${_zeltu_git_ref_file}")
      endif()
      if(EXISTS "${_zeltu_git_ref_file}")
        list(APPEND _zeltu_git_watch "${_zeltu_git_ref_file}")
      endif()
    endif()
    foreach(_f IN LISTS _zeltu_git_watch)
      if(EXISTS "${_f}")
        set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_f}")
      endif()
    endforeach()
  endif()
endif()
set(ZELTU_GIT_DEFINITIONS "ZELTU_GIT_BRANCH=\"${ZELTU_GIT_BRANCH_TEXT}\""
                          "ZELTU_GIT_COMMIT=\"${ZELTU_GIT_COMMIT_TEXT}\"")
