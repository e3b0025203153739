// The model directory shown in the library dialog.
