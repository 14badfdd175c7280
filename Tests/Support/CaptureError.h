#pragma once

#include "Ferrolan/MTPError.h"

#include <gtest/gtest.h>

#include <exception>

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

// Whatever `f` throws; null when it throws nothing.
template <typename F>
std::exception_ptr failureOf(F&& f)
{
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}
