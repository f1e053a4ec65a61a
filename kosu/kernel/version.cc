/* Build labels: the branch and commit the runtime was built from. */
#include "kosu_os.h"

// The build records its checkout in a generated header; without one the texts say that it
// recorded none.
#if __has_include("zeltu_git_info.h")
#include "zeltu_git_info.h"
#endif
#ifndef ZELTU_GIT_BRANCH
#define ZELTU_GIT_BRANCH "Unknown_Branch"
#endif
#ifndef ZELTU_GIT_COMMIT
#define ZELTU_GIT_COMMIT "Unknown_Commit"
#endif

extern "C" {

const char *kosu_get_git_branch(void) { return ZELTU_GIT_BRANCH; }
const char *kosu_get_git_commit(void) { return ZELTU_GIT_COMMIT; }

}  // extern "C"
