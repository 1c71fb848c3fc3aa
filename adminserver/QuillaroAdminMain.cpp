#include "adminserver/ZQAdminCommandDispatch.h"
#include "adminserver/ZQAdminService.h"

int main(int argc, char** argv) {
    // The login, the command dispatch and the configuration lookups run on the adaptor's messages.
    installAdminLogic();
    zqadmin::adminMain(argc, argv);
}
