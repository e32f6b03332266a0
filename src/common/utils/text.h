#pragma once
// utils: text helpers.
