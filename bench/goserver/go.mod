module vesk/bench/goserver

go 1.19
