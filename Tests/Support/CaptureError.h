#pragma once

#include "Ferrolan/MTPError.h"

#include <gtest/gtest.h>

// The MTPError that `f` throws; a test failure (and noDevice) when it throws none.
template <typename F>
Ferrolan::MTPError captureError(F&& f)
{
    try {
        f();
    } catch (const Ferrolan::MTPError& error) {
        return error;
    }
    ADD_FAILURE() << "no MTPError thrown";
    return Ferrolan::MTPError::noDevice();
}
