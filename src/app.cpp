#include "app.h"

namespace tapwise {

int RunApp(int argc, char** argv) { return 0; }

}  // namespace tapwise
