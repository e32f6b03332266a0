#pragma once
// utils: shell helpers.
