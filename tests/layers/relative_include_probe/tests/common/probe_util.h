// A shared test helper.
#pragma once
