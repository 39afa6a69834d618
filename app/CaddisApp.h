// SPDX-License-Identifier: MIT
// The application object: binds the network library, runs the main dialog,
// releases the library.
#pragma once

class CCaddisApp {
public:
    CCaddisApp() = default;
    virtual ~CCaddisApp() = default;
    CCaddisApp(const CCaddisApp&) = delete;
    CCaddisApp& operator=(const CCaddisApp&) = delete;

    // Runs the whole program; always returns false (the program then ends).
    virtual bool InitInstance();

protected:
    // Constructs the main dialog and runs it modally. Tests replace it so that
    // start-up can be checked without a modal loop.
    virtual void RunMainDialog();
};

// The program's one application object, under the name such programs give it.
extern CCaddisApp theApp; // NOLINT(readability-identifier-naming)
