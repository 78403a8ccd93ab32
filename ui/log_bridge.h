// The bridge from the engine's log outport (rsync::logOutport) to the log store.
//
// Once installed, every record the engine builds goes to KRLogKeeper instead of standard output,
// and every record of level ERROR or above throws rsync::Exception on the thread that logged it.
// That includes FATAL and ASSERT, so engine code that relies on a FATAL record never returning
// keeps working; rsync::raise emits through here, so its own throw is never reached and exactly
// one exception leaves it.
#pragma once

// Sets the engine's log threshold to INFO and connects rsync::logOutport to bridgeLogRecord. Call
// once, before any engine work starts (the outport takes no locks); later calls do nothing.
void installLogBridge();

// The receiver, on whatever thread logged: hands the record to KRLogKeeper::addLog (posted to the
// main thread without waiting, so it is safe on the main thread too), then throws
// rsync::Exception(category, level, text) with the bare text if level is ERROR (4) or above.
void bridgeLogRecord(const char* category, int level, const char* text);
