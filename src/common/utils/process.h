#pragma once
// utils: process helpers.
