// Service mode: other processes run scripts and commands through the bus.
#pragma once

// Serves requests until the process ends; 4 when the listener cannot be created.
int service_run();
