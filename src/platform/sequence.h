// Built-in default sequences run at start-up with -F.
#pragma once

enum class SequenceKind : int { Boot = 1, Init = 2, DeepSleep = 3 };

// Runs the default script of a kind; the status says how it went.
int run_default_sequence(SequenceKind kind);
