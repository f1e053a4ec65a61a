/* Build labels: the branch and commit the runtime was built from. */
#include "kosu_os.h"

extern "C" {

const char *kosu_get_git_branch(void) { return "Unknown_Branch"; }
const char *kosu_get_git_commit(void) { return "Unknown_Commit"; }

}  // extern "C"
