#pragma once

// Installs the script engine as the script service of every new application instance: an instance of an
// application with a main script runs it. The stream and shared-object services of a factory installed
// earlier are kept.
void installScriptServices();
