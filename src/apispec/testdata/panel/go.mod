module kelvra-panel

go 1.19
