// The bridge from the engine's log outport (rsync::logOutport) to the log store.
//
// Once installed, every record the engine builds goes to KRLogKeeper instead of standard output.
// The bridge only records: an engine operation that must end ends itself with rsync::raise, which
// emits its record through here and then throws.
#pragma once

// Sets the engine's log threshold to INFO and connects rsync::logOutport to bridgeLogRecord. Call
// once, before any engine work starts (the outport takes no locks); later calls do nothing.
void installLogBridge();

// The receiver, on whatever thread logged: hands the record to KRLogKeeper::addLog (posted to the
// main thread without waiting, so it is safe on the main thread too).
void bridgeLogRecord(const char* category, int level, const char* text);
