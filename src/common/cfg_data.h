// The configuration service and the routines that keep related blocks consistent.
#pragma once

// Port protocol codes from the DNP3 channel's port choice; saves the system block.
void cfg_dnp_from_dnp();
// The DNP3 channel's port choice from the port protocol codes; saves that byte.
void cfg_dnp_from_sys();
// Copies the stored PID working values into their registers.
void pid_fill_data();
